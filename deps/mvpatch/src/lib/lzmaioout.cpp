// Defines the write side of the LZMA2 block on liblzma's raw LZMA2 encoder.
#include "lzmaio.h"

#include "log.h"
#include "lzma2blockwriter.h"
#include "lzma2chunkcoder.h"

#include <lzma.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include <sys/mman.h>

namespace mvpatch {

namespace {

constexpr uint32_t kMinimumDictionary = 4096;
constexpr size_t kOutputSlack = 64 * 1024;
// Below this a second thread costs more than it saves.
constexpr size_t kSplitLength = 1 << 20;
// Long inputs are coded in independent chunks of at most three windows (as the common
// multi-threaded coders do at level 9), but never shorter than this, so that a small window does
// not cost a reset every few hundred kilobytes.
constexpr uint64_t kChunkWindows = 3;
constexpr uint64_t kShortestLongChunk = uint64_t(64) << 20;
constexpr unsigned kMaxThreads = 2;
// Regions that do not compress are stored in uncompressed chunks of at most 64 KiB each. A run
// shorter than this stays with the encoder: every switch restarts it with an empty window.
constexpr size_t kStoredBlock = 64 * 1024;
constexpr size_t kShortestStoredRun = 2;
constexpr int kRepeatHashBits = 14;
// Fingerprints are taken at one position in 2^kSampleBits, chosen by content. A copy is coded
// when at most kCopyWorth bytes must go through the encoder for each byte it saves.
constexpr int kSampleBits = 8;
constexpr uint64_t kCopyWorth = 32;
// Mapped input is handed back in steps of this size once the encoder has copied it.
constexpr size_t kReleaseStep = 1 << 20;

constexpr uint8_t kStoredWithReset = 1;
constexpr uint8_t kStoredContinuing = 2;
constexpr uint8_t kEndMarker = 0;

std::atomic<size_t> g_chunkLength{0};
std::atomic<unsigned> g_threads{0};

// Level 9, but a dictionary beyond the input's size would only cost memory.
bool encoderOptions(size_t inputLength, uint32_t dictionaryLimit, Lzma2Content content, lzma_options_lzma *options)
{
    if (lzma_lzma_preset(options, 9) != 0)
        return false;
    if (content == Lzma2Content::Difference) {
        // A difference payload is long zero runs between sparse changed bytes. Looking for the
        // cheapest parse up to the longest match (instead of taking any 64-byte match as it comes)
        // makes such streams 10-18% smaller; the bytes before a changed byte say little about
        // it, nor does its position, so literals and matches get no context bits.
        options->nice_len = 273;
        options->lc = 0;
        options->lp = 0;
        options->pb = 0;
    } else if (content == Lzma2Content::EnsembleBody) {
        // The full-length parse pays as much here (5-14% on real pairs); the program streams'
        // bytes keep two context bits, which is worth 0.5-1% over none on the larger bodies.
        options->nice_len = 273;
        options->lc = 2;
        options->lp = 0;
        options->pb = 0;
    }
    uint64_t wanted = std::max<uint64_t>(inputLength, kMinimumDictionary);
    if (dictionaryLimit != 0)
        wanted = std::min<uint64_t>(wanted, std::max(dictionaryLimit, kMinimumDictionary));
    if (wanted < options->dict_size)
        options->dict_size = static_cast<uint32_t>(wanted);
    return true;
}

// The encoder's window and match tables are megabytes that live for one chunk, often on a thread
// of its own. Taken from the heap they would stay in that thread's arena, or under the heap's top,
// after the coding ends; mapped (and populated at once, since coding a chunk fills them), they
// go back to the system when the encoder ends. Each block records its length in front of it, since
// the free call does not give it.
constexpr size_t kMappedAllocation = 64 << 10;
constexpr size_t kBlockHeader = 16;
// A release codes thousands of small files one after another on the same threads. Mapping,
// populating and unmapping their encoders' blocks each time (every unmap flushes the TLB of every
// core) cost more than coding a file of a few kilobytes, so a thread keeps the blocks of a small
// input's encoder, up to these sizes, for the next one. Larger blocks go back at once.
constexpr size_t kKeptBlock = 2 << 20;
constexpr size_t kKeptPerThread = 6 << 20;
constexpr size_t kKeptBlocks = 8;
// Mapped lengths are rounded up to this, so that inputs of nearby sizes fit each other's blocks.
constexpr size_t kMappedStep = 64 << 10;

// The mapped blocks a thread keeps between encoders, unmapped when the thread ends.
class KeptBlocks
{
public:
    ~KeptBlocks()
    {
        for (size_t i = 0; i < count_; ++i)
            ::munmap(blocks_[i].base, blocks_[i].length);
    }

    // The smallest kept block of at least length bytes, taken out of the list; null when none.
    void *take(size_t length, size_t *mapped)
    {
        size_t best = count_;
        for (size_t i = 0; i < count_; ++i) {
            if (blocks_[i].length >= length && (best == count_ || blocks_[i].length < blocks_[best].length))
                best = i;
        }
        if (best == count_)
            return nullptr;
        void *const base = blocks_[best].base;
        *mapped = blocks_[best].length;
        bytes_ -= *mapped;
        blocks_[best] = blocks_[--count_];
        return base;
    }

    // Keeps the block when it is small and there is room, making room by unmapping smaller ones;
    // otherwise unmaps it.
    void give(void *base, size_t length)
    {
        if (length <= kKeptBlock) {
            while (count_ > 0 && (count_ == kKeptBlocks || bytes_ + length > kKeptPerThread)) {
                const size_t smallest = smallestIndex();
                if (blocks_[smallest].length >= length)
                    break;
                ::munmap(blocks_[smallest].base, blocks_[smallest].length);
                bytes_ -= blocks_[smallest].length;
                blocks_[smallest] = blocks_[--count_];
            }
            if (count_ < kKeptBlocks && bytes_ + length <= kKeptPerThread) {
                blocks_[count_++] = {base, length};
                bytes_ += length;
                return;
            }
        }
        ::munmap(base, length);
    }

private:
    struct Block {
        void *base;
        size_t length;
    };

    size_t smallestIndex() const
    {
        size_t smallest = 0;
        for (size_t i = 1; i < count_; ++i) {
            if (blocks_[i].length < blocks_[smallest].length)
                smallest = i;
        }
        return smallest;
    }

    Block blocks_[kKeptBlocks] = {};
    size_t count_ = 0;
    size_t bytes_ = 0;
};

thread_local KeptBlocks t_keptBlocks;

void *encoderAlloc(void *, size_t count, size_t size)
{
    if (size != 0 && count > (std::numeric_limits<size_t>::max() - kBlockHeader - kMappedStep) / size)
        return nullptr;
    size_t length = count * size + kBlockHeader;
    void *block = nullptr;
    if (length >= kMappedAllocation) {
        length = (length + kMappedStep - 1) / kMappedStep * kMappedStep;
        block = t_keptBlocks.take(length, &length);
        if (!block) {
            block = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
            if (block == MAP_FAILED)
                return nullptr;
        }
    } else {
        block = std::malloc(length);
        if (!block)
            return nullptr;
    }
    std::memcpy(block, &length, sizeof length);
    return static_cast<uint8_t *>(block) + kBlockHeader;
}

void encoderFree(void *, void *pointer)
{
    if (!pointer)
        return;
    uint8_t *const block = static_cast<uint8_t *>(pointer) - kBlockHeader;
    size_t length = 0;
    std::memcpy(&length, block, sizeof length);
    if (length >= kMappedAllocation)
        t_keptBlocks.give(block, length);
    else
        std::free(block);
}

const lzma_allocator kEncoderAllocator = {encoderAlloc, encoderFree, nullptr};

// Feeds the encoder until it has taken all its input (LZMA_RUN), or until its flush or finish
// has ended, appending what it writes to out.
bool drive(lzma_stream *encoder, lzma_action action, WriteStream *out)
{
    for (;;) {
        // Keep doubling headroom so a large output is not copied once per slack-sized step.
        const size_t headroom = std::max(kOutputSlack, out->Length());
        if (out->Capacity() - out->Length() < kOutputSlack && !out->Reserve(headroom))
            return false;
        const size_t room = out->Capacity() - out->Length();
        encoder->next_out = out->MutableBuffer() + out->Length();
        encoder->avail_out = room;
        const lzma_ret result = lzma_code(encoder, action);
        if (!out->Commit(room - encoder->avail_out))
            return false;
        if (result == LZMA_STREAM_END)
            return true;
        if (result != LZMA_OK) {
            Log("Error Lzma2Enc_Encode", LogLevel_ERROR);
            return false;
        }
        if (action == LZMA_RUN && encoder->avail_in == 0)
            return true;
    }
}

// Starts (or restarts, reusing its memory) a raw LZMA2 encoder; a restarted one begins with a
// dictionary reset.
bool startEncoder(const lzma_options_lzma &options, lzma_stream *encoder)
{
    lzma_options_lzma copy = options;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &copy}, {LZMA_VLI_UNKNOWN, nullptr}};
    encoder->allocator = &kEncoderAllocator;
    const lzma_ret created = lzma_raw_encoder(encoder, filters);
    if (created == LZMA_MEM_ERROR) {
        // Allocation failure of the encoder itself is fatal, as it is for every engine allocation here.
        LogAssertionFailure("encHandle", "../../../../deps/mvpatch/src/lib/lzmaioout", __LINE__);
    }
    if (created != LZMA_OK) {
        Log("Error Lzma2Enc_SetProps", LogLevel_ERROR);
        return false;
    }
    return true;
}

// Appends the raw LZMA2 chunks of data to sink; LZMA_FINISH ends them with the end marker,
// LZMA_SYNC_FLUSH leaves the stream open for chunks that follow.
bool encodeChunks(const lzma_options_lzma &options, const uint8_t *data, size_t length, lzma_action action,
                  WriteStream *sink)
{
    lzma_stream encoder = LZMA_STREAM_INIT;
    if (!startEncoder(options, &encoder))
        return false;
    encoder.next_in = data;
    encoder.avail_in = length;
    const bool ok = drive(&encoder, action, sink);
    lzma_end(&encoder);
    return ok;
}

// Compressed media and random data have a flat byte histogram, which no text, code or image data
// comes close to. The sum of squared counts is the collision entropy in integers: at most 2^-7.95
// of the length squared means more than 7.95 bits per byte, whatever a coder does with single bytes.
bool hasFlatHistogram(const uint8_t *data, size_t length)
{
    uint32_t counts[256] = {};
    for (size_t i = 0; i < length; ++i)
        ++counts[data[i]];
    uint64_t squares = 0;
    for (const uint32_t count : counts)
        squares += uint64_t(count) * count;
    return squares * 256 * 10000 <= uint64_t(length) * length * 10353;
}

// A flat histogram may still repeat at short range (a random pattern laid down many times):
// such a block covers more than a sixty-fourth of itself with 8-byte repeats.
bool hasFewRepeats(const uint8_t *data, size_t length, std::vector<uint32_t> *table)
{
    std::fill(table->begin(), table->end(), 0);
    size_t covered = 0;
    for (size_t i = 0; i + 8 <= length;) {
        uint64_t word;
        std::memcpy(&word, data + i, sizeof word);
        uint32_t &slot = (*table)[size_t((word * 0x9E3779B97F4A7C15ull) >> (64 - kRepeatHashBits))];
        const uint32_t seen = slot;
        slot = uint32_t(i + 1);
        if (seen != 0 && std::memcmp(data + seen - 1, &word, sizeof word) == 0) {
            covered += sizeof word;
            i += sizeof word;
        } else {
            ++i;
        }
    }
    return covered * 16 <= length;
}

// One chunk of the input: coded on its own into out, starting with a dictionary reset.
struct Chunk {
    const uint8_t *data;
    size_t length;
    bool last;
    WriteStream &out;
};

// Hands input back to the caller in steps as a pass over the chunk moves on.
struct InputReleaser {
    const Lzma2InputRelease &release;
    const uint8_t *data;
    size_t released = 0;
};

void releaseUpTo(InputReleaser *releaser, size_t end, bool force)
{
    if (releaser->release && end > releaser->released && (force || end - releaser->released >= kReleaseStep)) {
        releaser->release(releaser->data + releaser->released, end - releaser->released);
        releaser->released = end;
    }
}

// First pass over a chunk: which 64 KiB blocks go out stored. A block qualifies when it looks
// incompressible and no copy of its content lies near it, before or after: seeing
// both copies the encoder codes the second as a match, so both, and all between them (a stored
// run restarts the encoder with an empty window), stay with the encoder. Copies are found through
// fingerprints sampled by content, so they share samples wherever they lie. Only runs of at least
// kShortestStoredRun such blocks are stored.
std::vector<bool> findStoredBlocks(const uint8_t *data, size_t length, uint32_t window,
                                   const Lzma2InputRelease &release)
{
    const size_t blocks = (length + kStoredBlock - 1) / kStoredBlock;
    std::vector<bool> incompressible(blocks);
    // Per block: how many of its samples occur earlier, and the first block holding one of them.
    std::vector<uint32_t> copied(blocks);
    std::vector<size_t> copiedFrom(blocks);
    int slotBits = 10;
    while ((size_t(1) << slotBits) < length / 128)
        ++slotBits;
    std::vector<uint32_t> fingerprints(size_t(1) << slotBits);
    std::vector<uint32_t> repeatTable(size_t(1) << kRepeatHashBits);
    InputReleaser releaser{release, data};
    for (size_t block = 0; block < blocks; ++block) {
        const size_t at = block * kStoredBlock;
        const size_t end = std::min(length, at + kStoredBlock);
        incompressible[block] =
            hasFlatHistogram(data + at, end - at) && hasFewRepeats(data + at, end - at, &repeatTable);
        for (size_t i = at; incompressible[block] && i + 16 <= end; ++i) {
            uint64_t word;
            std::memcpy(&word, data + i, sizeof word);
            const uint64_t hash = word * 0x9E3779B97F4A7C15ull;
            if (((hash >> 24) & ((1u << kSampleBits) - 1)) != 0)
                continue;
            uint32_t &slot = fingerprints[size_t(hash >> (64 - slotBits))];
            const size_t earlier = size_t(slot) - 1;
            if (slot != 0 && i - earlier <= window && std::memcmp(data + earlier, data + i, 16) == 0) {
                copiedFrom[block] =
                    copied[block]++ == 0 ? earlier / kStoredBlock : std::min(copiedFrom[block], earlier / kStoredBlock);
            }
            slot = uint32_t(i + 1);
        }
        releaseUpTo(&releaser, end, false);
    }
    releaseUpTo(&releaser, length, true);

    // A copy is worth coding the span from its source on when the span is at most kCopyWorth
    // times the bytes the copy covers (each sample stands for about 256 of them).
    std::vector<int64_t> spans(blocks + 1); // +1 where such a span starts, -1 past its end
    for (size_t block = 0; block < blocks; ++block) {
        if (copied[block] != 0 &&
            (block - copiedFrom[block] + 1) * kStoredBlock <= kCopyWorth * (uint64_t(copied[block]) << kSampleBits)) {
            ++spans[copiedFrom[block]];
            --spans[block + 1];
        }
    }
    std::vector<bool> stored(blocks);
    int64_t depth = 0;
    size_t run = 0;
    for (size_t block = 0; block <= blocks; ++block) {
        depth += spans[block];
        if (block < blocks && incompressible[block] && depth == 0) {
            ++run;
            continue;
        }
        if (run >= kShortestStoredRun)
            std::fill(stored.begin() + long(block - run), stored.begin() + long(block), true);
        run = 0;
    }
    return stored;
}

// The coding of one chunk: runs of stored blocks go out as uncompressed chunks, the rest through
// the encoder, which restarts after each stored run.
struct ChunkCoder {
    const lzma_options_lzma &options;
    Chunk *chunk;
    InputReleaser releaser;
    lzma_stream encoder = LZMA_STREAM_INIT;
    bool encoderOpen = false;
    bool encoderStarted = false;
};

bool feedEncoder(ChunkCoder *coder, size_t begin, size_t end)
{
    if (!coder->encoderOpen) {
        if (!startEncoder(coder->options, &coder->encoder))
            return false;
        coder->encoderOpen = coder->encoderStarted = true;
    }
    for (size_t at = begin; at < end; at += kReleaseStep) {
        const size_t step = std::min(kReleaseStep, end - at);
        coder->encoder.next_in = coder->chunk->data + at;
        coder->encoder.avail_in = step;
        if (!drive(&coder->encoder, LZMA_RUN, &coder->chunk->out))
            return false;
        releaseUpTo(&coder->releaser, at + step, false);
    }
    return true;
}

// Ends the encoder's chunks; the end marker only where the whole block ends.
bool closeEncoder(ChunkCoder *coder, bool endOfBlock)
{
    coder->encoderOpen = false;
    coder->encoder.next_in = nullptr;
    coder->encoder.avail_in = 0;
    return drive(&coder->encoder, endOfBlock ? LZMA_FINISH : LZMA_SYNC_FLUSH, &coder->chunk->out);
}

bool store(ChunkCoder *coder, size_t begin, size_t end)
{
    if (coder->encoderOpen && !closeEncoder(coder, false))
        return false;
    WriteStream &out = coder->chunk->out;
    for (size_t at = begin; at < end; at += kStoredBlock) {
        const size_t length = std::min(kStoredBlock, end - at);
        // Only the chunk's first bytes reset the dictionary; later stored bytes join the window.
        const uint8_t header[3] = {out.Length() == 0 ? kStoredWithReset : kStoredContinuing, uint8_t((length - 1) >> 8),
                                   uint8_t(length - 1)};
        if (!out.Write(header, sizeof header) || !out.Write(coder->chunk->data + at, length))
            return false;
        releaseUpTo(&coder->releaser, at + length, false);
    }
    return true;
}

bool codeChunk(ChunkCoder *coder, const Lzma2InputRelease &release)
{
    Chunk &chunk = *coder->chunk;
    const std::vector<bool> stored = findStoredBlocks(chunk.data, chunk.length, coder->options.dict_size, release);
    for (size_t block = 0; block < stored.size();) {
        size_t end = block;
        while (end < stored.size() && stored[end] == stored[block])
            ++end;
        const size_t from = block * kStoredBlock;
        const size_t to = std::min(chunk.length, end * kStoredBlock);
        if (!(stored[block] ? store(coder, from, to) : feedEncoder(coder, from, to)))
            return false;
        block = end;
    }
    releaseUpTo(&coder->releaser, chunk.length, true);
    if (coder->encoderOpen)
        return closeEncoder(coder, chunk.last);
    // An empty block is the encoder's own end marker alone.
    if (chunk.last && !chunk.out.Write(&kEndMarker, 1))
        return false;
    return true;
}

} // namespace

void SetLzma2WriterTuning(size_t chunkLength, unsigned threads)
{
    g_chunkLength = chunkLength;
    g_threads = threads;
}

bool LayOutLzma2Block(size_t length, uint32_t dictionaryLimit, Lzma2Content content, Lzma2BlockLayout *layout)
{
    layout->length = length;
    if (!encoderOptions(length, dictionaryLimit, content, &layout->options)) {
        Log("Error Lzma2Enc_SetProps", LogLevel_ERROR);
        return false;
    }
    // A long input with a small window is halved at least, so that two cores share it.
    const uint32_t dictionary = layout->options.dict_size;
    const size_t tuned = g_chunkLength.load();
    const uint64_t longest = tuned != 0 ? tuned : std::max(kChunkWindows * dictionary, kShortestLongChunk);
    layout->chunkCount = std::max<uint64_t>(1, (uint64_t(length) + longest - 1) / longest);
    if (layout->chunkCount == 1 && length >= kSplitLength && uint64_t(dictionary) * 8 <= length)
        layout->chunkCount = 2;
    // No chunk needs a window longer than itself; the reader sizes its own by the properties.
    const uint64_t longestChunk = (uint64_t(length) + layout->chunkCount - 1) / layout->chunkCount;
    layout->options.dict_size =
        uint32_t(std::min<uint64_t>(dictionary, std::max<uint64_t>(longestChunk, kMinimumDictionary)));
    lzma_filter filter = {LZMA_FILTER_LZMA2, &layout->options};
    if (lzma_properties_encode(&filter, &layout->properties) != LZMA_OK) {
        Log("Error Lzma2Enc_SetProps", LogLevel_ERROR);
        return false;
    }
    return true;
}

bool CodeLzma2Chunk(const lzma_options_lzma &options, const uint8_t *data, size_t length, bool last,
                    const Lzma2InputRelease &release, WriteStream *out)
{
    Chunk chunk{data, length, last, *out};
    ChunkCoder coder{options, &chunk, InputReleaser{release, data}};
    const bool ok = codeChunk(&coder, release);
    if (coder.encoderStarted)
        lzma_end(&coder.encoder);
    return ok;
}

unsigned Lzma2WriterThreads()
{
    const unsigned tuned = g_threads.load();
    // Asked once: each asking reads a file of the kernel's, three system calls per small input coded.
    static const unsigned cores = std::max(1u, std::min(kMaxThreads, std::thread::hardware_concurrency()));
    return tuned != 0 ? tuned : cores;
}

bool WriteLzma2Streamed(const uint8_t *data, size_t length, const Lzma2OutputSink &emit,
                        const Lzma2InputRelease &release, uint32_t dictionaryLimit, Lzma2Content content)
{
    Lzma2BlockWriter writer(length, emit, dictionaryLimit, content, release);
    return writer.AppendLasting(data, length) && writer.Finish();
}

bool WriteLzma2(const uint8_t *data, size_t length, WriteStream *sink, uint32_t dictionaryLimit, Lzma2Content content)
{
    return WriteLzma2Streamed(
        data, length, [sink](const uint8_t *bytes, size_t count) { return sink->Write(bytes, count); }, {},
        dictionaryLimit, content);
}

bool EstimateLzma2Length(const uint8_t *data, size_t length, uint32_t dictionaryLimit, Lzma2Content content,
                         size_t *estimate)
{
    lzma_options_lzma options;
    if (!encoderOptions(length, dictionaryLimit, content, &options))
        return false;
    options.mode = LZMA_MODE_FAST;
    options.mf = LZMA_MF_HC4;
    WriteStream sink;
    if (!encodeChunks(options, data, length, LZMA_FINISH, &sink))
        return false;
    *estimate = sink.Length();
    return true;
}

bool WriteLzma2(ReadStream *source, WriteStream *sink)
{
    const size_t length = source->Remaining();
    if (!WriteLzma2(source->Current(), length, sink))
        return false;
    return source->Skip(length);
}

} // namespace mvpatch
