// Defines the apply side of the binary difference patch.
//
// The new output goes to an OutputSink, into the room it grants, and the control, diff and extra
// runs are read through SourceReaders piece by piece, so neither the output nor the runs need be
// held whole; the old input is read in place from its parts. A patch held in memory is read in
// place (methods 1 and 2 decode their blocks into memory first).
//
// A patch read as it is decoded (the last stream of an ensemble body) comes in the raw layout:
// three lengths, then the control, diff and extra runs back to back. Every triple needs control,
// diff and extra bytes at once, but the source hands them out in order. When the control and diff
// runs together fit within held_limit, they are read into memory on the way and the extra run is
// read from the source itself: one pass. When they are larger, the source is forked twice and the
// forks skip to the diff and the extra run: a decoder then works through the runs up to the extra
// run again, but memory stays at three sources' windows and pieces whatever the size. Methods 1 and
// 2 nest compressed blocks inside the patch; such a patch is read into memory (compressed).
#include "diff.h"

#include "bytesource.h"
#include "crc.h"
#include "log.h"
#include "lzma2source.h"
#include "lzmaio.h"
#include "memorysource.h"
#include "outputsink.h"
#include "sourcereader.h"
#include "writestreamsink.h"
#include "zerorunsource.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace mvpatch {

namespace {

void logError(const std::string &message)
{
    Log(message, LogLevel_ERROR);
}

void logRunsTooLong(uint64_t total, uint64_t left)
{
    logError("Corrupt patch lengths: " + std::to_string(total) + " bytes of runs but " + std::to_string(left) +
             " left");
}

// The three runs a patch body is made of.
struct PatchStreams {
    ReadStream control;
    ReadStream diff;
    ReadStream extra;
};

// Method 0 layout: three lengths, then the runs back to back. On success source points past them.
bool splitRawPayload(ReadStream *source, PatchStreams *streams)
{
    ReadStream cursor = *source;
    uint32_t lengths[3];
    for (uint32_t &length : lengths) {
        if (!cursor.ReadVarint32(&length)) {
            logError("Corrupt patch lengths");
            return false;
        }
    }
    const size_t left = cursor.Remaining();
    const uint8_t *control = cursor.Take(lengths[0]);
    const uint8_t *diff = control ? cursor.Take(lengths[1]) : nullptr;
    const uint8_t *extra = diff ? cursor.Take(lengths[2]) : nullptr;
    if (!extra) {
        logRunsTooLong(uint64_t(lengths[0]) + lengths[1] + lengths[2], left);
        return false;
    }
    streams->control.Init(control, lengths[0]);
    streams->diff.Init(diff, lengths[1]);
    streams->extra.Init(extra, lengths[2]);
    *source = cursor;
    return true;
}

// Adds 16 bytes at a time (one vector instruction), as the compiler does not vectorise the loop by
// itself at every optimisation level; the output buffer never overlaps the inputs.
void addBytes(uint8_t *to, const uint8_t *diff, const uint8_t *from, size_t count)
{
    typedef uint8_t Block __attribute__((vector_size(16)));
    size_t i = 0;
    for (; i + sizeof(Block) <= count; i += sizeof(Block)) {
        Block a, b;
        std::memcpy(&a, diff + i, sizeof a);
        std::memcpy(&b, from + i, sizeof b);
        a += b;
        std::memcpy(to + i, &a, sizeof a);
    }
    for (; i < count; ++i)
        to[i] = static_cast<uint8_t>(diff[i] + from[i]);
}

struct RunReaders {
    SourceReader *control;
    SourceReader *diff;
    SourceReader *extra;
};

class Applier
{
public:
    Applier(const ReadStream *parts, size_t partCount, const RunReaders &runs, OutputSink *sink, uint32_t newSize)
        : parts_(parts), partCount_(partCount), runs_(runs), sink_(sink), newSize_(newSize)
    {
        for (size_t i = 0; i < partCount; ++i)
            oldLength_ += parts[i].Length();
    }

    bool run();

private:
    // Adds count old bytes from position on, which lie inside the old input, to the diff bytes.
    void addOld(uint8_t *to, const uint8_t *diff, uint64_t position, size_t count);
    // Produces count output bytes from run: fill(to, piece, offset in the run, length) makes each piece.
    template <typename Fill> bool produce(SourceReader *run, size_t count, Fill fill);
    bool copyRun(uint64_t position, size_t count);
    bool insertRun(size_t count);

    const ReadStream *parts_;
    size_t partCount_;
    size_t oldLength_ = 0;
    // The part that held the last position read, and where it starts in the old input.
    size_t part_ = 0;
    uint64_t partStart_ = 0;
    RunReaders runs_;
    OutputSink *sink_;
    uint32_t newSize_;
    size_t produced_ = 0;
};

void Applier::addOld(uint8_t *to, const uint8_t *diff, uint64_t position, size_t count)
{
    while (count > 0) {
        while (position < partStart_)
            partStart_ -= parts_[--part_].Length();
        while (position - partStart_ >= parts_[part_].Length())
            partStart_ += parts_[part_++].Length();
        const size_t offset = static_cast<size_t>(position - partStart_);
        const size_t run = std::min(count, parts_[part_].Length() - offset);
        addBytes(to, diff, parts_[part_].Start() + offset, run);
        to += run;
        diff += run;
        position += run;
        count -= run;
    }
}

template <typename Fill> bool Applier::produce(SourceReader *run, size_t count, Fill fill)
{
    size_t offset = 0;
    while (count > 0) {
        size_t granted;
        uint8_t *to = sink_->Room(count, &granted);
        if (!to)
            return false;
        for (size_t done = 0; done < granted;) {
            const uint8_t *piece;
            size_t got;
            if (!run->Take(granted - done, &piece, &got))
                return false;
            fill(to + done, piece, offset + done, got);
            done += got;
        }
        if (!sink_->Commit(granted))
            return false;
        offset += granted;
        count -= granted;
        produced_ += granted;
    }
    return true;
}

bool Applier::copyRun(uint64_t position, size_t count)
{
    return produce(runs_.diff, count, [this, position](uint8_t *to, const uint8_t *diff, size_t offset, size_t got) {
        addOld(to, diff, position + offset, got);
    });
}

bool Applier::insertRun(size_t count)
{
    return produce(runs_.extra, count,
                   [](uint8_t *to, const uint8_t *extra, size_t, size_t got) { std::memcpy(to, extra, got); });
}

bool Applier::run()
{
    // The old position is kept wider than the format's 32 bits so no seek sum can wrap.
    int64_t position = 0;
    while (produced_ < newSize_) {
        int32_t copy, extra, seek;
        if (!runs_.control->ReadVarint32Signed(&copy) || !runs_.control->ReadVarint32Signed(&extra) ||
            !runs_.control->ReadVarint32Signed(&seek)) {
            logError("Corrupt patch reading control");
            return false;
        }
        const size_t room = newSize_ - produced_;
        if (copy < 0 || position < 0 || !RangeFits(uint64_t(position), uint64_t(copy), oldLength_) ||
            size_t(copy) > room || !copyRun(uint64_t(position), size_t(copy))) {
            // A sink that failed has said why; anything else is the patch's fault.
            if (!sink_->Failed())
                logError("Corrupt patch copy of " + std::to_string(copy) + " bytes at old position " +
                         std::to_string(position));
            return false;
        }
        if (extra > 0 && size_t(extra) > newSize_ - produced_) {
            logError("Corrupt patch");
            return false;
        }
        if (extra < 0 || !insertRun(size_t(extra))) {
            if (!sink_->Failed())
                logError("Corrupt patch extra of " + std::to_string(extra) + " bytes");
            return false;
        }
        position += int64_t(copy) + seek;
    }
    return true;
}

// The fields before the payload.
struct PatchHeader {
    uint32_t expectedCrc = 0;
    uint8_t method = 0;
    uint32_t newSize = 0;
};

// Reads the fields with readByte and readVarint, from a cursor or a source alike.
template <typename Reader> bool readHeader(Reader *reader, bool header, PatchHeader *fields)
{
    if (header) {
        char magic[sizeof kDiffMagic];
        for (char &c : magic) {
            uint8_t byte;
            if (!reader->ReadByte(&byte)) {
                logError("Truncated patch header");
                return false;
            }
            c = char(byte);
        }
        if (std::memcmp(magic, kDiffMagic, sizeof magic) != 0) {
            logError("Corrupt patch header");
            return false;
        }
        if (!reader->ReadVarint32(&fields->expectedCrc)) {
            logError("Could not read crc");
            return false;
        }
    }
    if (!reader->ReadByte(&fields->method)) {
        logError("Could not read compression method");
        return false;
    }
    if (fields->method > 2) {
        logError("Invalid compression method");
        return false;
    }
    if (!reader->ReadVarint32(&fields->newSize)) {
        logError("Could not read new size");
        return false;
    }
    return true;
}

// ReadStream under the names SourceReader gives its reads.
struct CursorReader {
    ReadStream *cursor;
    bool ReadByte(uint8_t *out) { return cursor->Read(out, 1); }
    bool ReadVarint32(uint32_t *out) { return cursor->ReadVarint32(out); }
};

// Sets up the runs of a payload held in memory; blocks receive what methods 1 and 2 decode. On
// success cursor points past the payload.
bool splitPayload(ReadStream *cursor, uint8_t method, WriteStream blocks[3], PatchStreams *streams)
{
    if (method == 1) {
        for (size_t i = 0; i < 3; ++i) {
            if (!ReadLzma2(cursor, &blocks[i]))
                return false;
        }
        streams->control.Init(blocks[0]);
        streams->diff.Init(blocks[1]);
        streams->extra.Init(blocks[2]);
        return true;
    }
    if (method == 2) {
        if (!ReadLzma2(cursor, &blocks[0]))
            return false;
        ReadStream payload(blocks[0]);
        return splitRawPayload(&payload, streams);
    }
    return splitRawPayload(cursor, streams);
}

bool checkCrc(bool header, const PatchHeader &fields, const OutputSink &sink)
{
    if (header && sink.Crc() != fields.expectedCrc) {
        logError("crc mismatch");
        return false;
    }
    return true;
}

bool applyRuns(const ReadStream *old_parts, size_t part_count, const PatchStreams &streams, OutputSink *sink,
               uint32_t newSize)
{
    MemorySource control(streams.control), diff(streams.diff), extra(streams.extra);
    SourceReader controlReader(&control), diffReader(&diff), extraReader(&extra);
    Applier applier(old_parts, part_count, {&controlReader, &diffReader, &extraReader}, sink, newSize);
    return applier.run();
}

// A patch held in memory: reserve, when given, is where a WriteStream output is reserved for
// what the patch can produce.
bool applyInMemory(const ReadStream *old_parts, size_t part_count, ReadStream *patch, OutputSink *sink, bool header,
                   WriteStream *reserve)
{
    ReadStream cursor = *patch;
    CursorReader reader{&cursor};
    PatchHeader fields;
    if (!readHeader(&reader, header, &fields))
        return false;
    // Buffers for the decompressed runs of methods 1 and 2; freed on every path by their destructors.
    WriteStream blocks[3];
    PatchStreams streams;
    if (!splitPayload(&cursor, fields.method, blocks, &streams))
        return false;
    if (reserve) {
        // Every output byte comes from a diff or an extra byte, so a patch can never produce more
        // than those runs hold: reserving beyond that would only let a lying new size allocate.
        const uint64_t producible = uint64_t(streams.diff.Remaining()) + streams.extra.Remaining();
        const size_t room = static_cast<size_t>(std::min<uint64_t>(producible, fields.newSize));
        if (!reserve->Reserve(room)) {
            logError("Could not reserve " + std::to_string(room) + " bytes for the new output");
            return false;
        }
    }
    if (!applyRuns(old_parts, part_count, streams, sink, fields.newSize) || !checkCrc(header, fields, *sink))
        return false;
    *patch = cursor;
    return true;
}

// The raw layout read from a source as it goes: three lengths, then the runs; length counts the
// bytes from where the source stands.
bool applyRawStreamed(const ReadStream *old_parts, size_t part_count, ByteSource *patch, uint64_t patch_length,
                      OutputSink *sink, bool header, const PatchHeader &fields, uint64_t held_limit)
{
    // One byte at a time, so the source stands right behind the last field read.
    SourceReader fieldsReader(patch, patch_length, 1);
    uint32_t lengths[3];
    for (uint32_t &length : lengths) {
        if (!fieldsReader.ReadVarint32(&length)) {
            logError("Corrupt patch lengths");
            return false;
        }
    }
    const uint64_t left = patch_length - fieldsReader.Consumed();
    const uint64_t front = uint64_t(lengths[0]) + lengths[1];
    if (front + lengths[2] > left) {
        logRunsTooLong(front + lengths[2], left);
        return false;
    }

    // Held, the runs keep only their bytes outside long zero runs: the diff run of a patch between
    // two builds of one file is mostly zeros.
    const bool holding = front <= held_limit && front <= UINT32_MAX;
    ZeroRunSource held;
    std::unique_ptr<ByteSource> controlFork, diffFork, extraFork;
    if (holding) {
        SourceReader frontReader(patch, front);
        if (!held.ReadFrom(&frontReader, static_cast<uint32_t>(front))) {
            logError("Truncated patch: " + std::to_string(frontReader.Consumed()) + " of " + std::to_string(front) +
                     " bytes of control and diff");
            return false;
        }
        controlFork = held.Fork();
        diffFork = held.Fork();
        if (!controlFork || !diffFork || !diffFork->Skip(lengths[0])) {
            logError("Could not open the patch's held control and diff runs");
            return false;
        }
    } else {
        diffFork = patch->Fork();
        if (diffFork && diffFork->Skip(lengths[0]))
            extraFork = diffFork->Fork();
        if (!extraFork || !extraFork->Skip(lengths[1])) {
            logError("Could not open the patch's diff and extra runs");
            return false;
        }
    }
    ByteSource *extraSource = holding ? patch : extraFork.get();
    SourceReader control(holding ? controlFork.get() : patch, lengths[0]);
    SourceReader diff(diffFork.get(), lengths[1]);
    SourceReader extra(extraSource, lengths[2]);
    Applier applier(old_parts, part_count, {&control, &diff, &extra}, sink, fields.newSize);
    // The source furthest on reads to its end, so that a decoder has checked all of its data.
    return applier.run() && checkCrc(header, fields, *sink) && extraSource->Drain();
}

// A patch of method 1 or 2 read from a source: its payload is held, compressed as it is. Method 2's
// block holds the raw layout, which is applied as it is decoded, so the runs are never held
// whole; method 1's three blocks are decoded into memory.
bool applyHeldPayload(const ReadStream *old_parts, size_t part_count, SourceReader *payload, uint64_t length,
                      OutputSink *sink, bool header, const PatchHeader &fields, uint64_t held_limit)
{
    WriteStream whole;
    if (!payload->CopyTo(&whole, length)) {
        logError("Truncated patch: " + std::to_string(whole.Length()) + " of " + std::to_string(length) +
                 " payload bytes");
        return false;
    }
    ReadStream cursor(whole);
    if (fields.method == 2) {
        Lzma2Source decoded(cursor);
        return decoded.Open() &&
               applyRawStreamed(old_parts, part_count, &decoded, decoded.Size(), sink, header, fields, held_limit) &&
               payload->source()->Drain();
    }
    WriteStream blocks[3];
    PatchStreams streams;
    return splitPayload(&cursor, fields.method, blocks, &streams) &&
           applyRuns(old_parts, part_count, streams, sink, fields.newSize) && checkCrc(header, fields, *sink) &&
           payload->source()->Drain();
}

bool applyStreamed(const ReadStream *old_parts, size_t part_count, ByteSource *patch, uint64_t patch_length,
                   OutputSink *sink, bool header, uint64_t held_limit)
{
    // One byte at a time, so the source stands right behind the last field read.
    SourceReader fieldsReader(patch, patch_length, 1);
    PatchHeader fields;
    if (!readHeader(&fieldsReader, header, &fields))
        return false;
    const uint64_t left = patch_length - fieldsReader.Consumed();
    if (fields.method != 0) {
        SourceReader payload(patch, left);
        return applyHeldPayload(old_parts, part_count, &payload, left, sink, header, fields, held_limit);
    }
    return applyRawStreamed(old_parts, part_count, patch, left, sink, header, fields, held_limit);
}

} // namespace

bool ApplyDiff(ReadStream *old_stream, ReadStream *patch, WriteStream *new_stream, bool header)
{
    const ReadStream rest(old_stream->Current(), old_stream->Remaining());
    return ApplyDiff(&rest, 1, patch, new_stream, header);
}

bool ApplyDiff(const ReadStream *old_parts, size_t part_count, ReadStream *patch, WriteStream *new_stream, bool header)
{
    WriteStreamSink sink(new_stream);
    return applyInMemory(old_parts, part_count, patch, &sink, header, new_stream);
}

bool ApplyDiff(const ReadStream *old_parts, size_t part_count, ReadStream *patch, OutputSink *sink, bool header)
{
    return applyInMemory(old_parts, part_count, patch, sink, header, nullptr);
}

bool ApplyDiff(const ReadStream *old_parts, size_t part_count, ByteSource *patch, uint64_t patch_length,
               OutputSink *sink, bool header, uint64_t held_limit)
{
    return applyStreamed(old_parts, part_count, patch, patch_length, sink, header, held_limit);
}

} // namespace mvpatch
