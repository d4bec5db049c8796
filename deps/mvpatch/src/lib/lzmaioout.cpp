// Defines the write side of the LZMA2 block on liblzma's raw LZMA2 encoder.
#include "lzmaio.h"

#include "log.h"

#include <lzma.h>

#include <algorithm>
#include <system_error>
#include <thread>

namespace mvpatch {

namespace {

constexpr uint32_t kMinimumDictionary = 4096;
constexpr size_t kOutputSlack = 64 * 1024;
// Below this a second thread costs more than it saves.
constexpr size_t kSplitLength = 1 << 20;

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

// Appends the raw LZMA2 chunks of data to sink; LZMA_FINISH ends them with the end marker,
// LZMA_SYNC_FLUSH leaves the stream open for chunks that follow.
bool encodeChunks(const lzma_options_lzma &options, const uint8_t *data, size_t length, lzma_action action,
                  WriteStream *sink)
{
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, const_cast<lzma_options_lzma *>(&options)},
                             {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream encoder = LZMA_STREAM_INIT;
    const lzma_ret created = lzma_raw_encoder(&encoder, filters);
    if (created == LZMA_MEM_ERROR) {
        // Allocation failure of the encoder itself is fatal, as it is for every engine allocation here.
        LogAssertionFailure("encHandle", "../../../../deps/mvpatch/src/lib/lzmaioout", __LINE__);
    }
    if (created != LZMA_OK) {
        Log("Error Lzma2Enc_SetProps", LogLevel_ERROR);
        return false;
    }

    bool ok = true;
    encoder.next_in = data;
    encoder.avail_in = length;
    while (ok) {
        // Keep doubling headroom so a large output is not copied once per slack-sized step.
        const size_t headroom = std::max(kOutputSlack, sink->Length());
        if (sink->Capacity() - sink->Length() < kOutputSlack && !sink->Reserve(headroom)) {
            ok = false;
            break;
        }
        const size_t before = sink->Capacity() - sink->Length();
        encoder.next_out = sink->MutableBuffer() + sink->Length();
        encoder.avail_out = before;
        const lzma_ret result = lzma_code(&encoder, action);
        if (!sink->Commit(before - encoder.avail_out)) {
            ok = false;
            break;
        }
        if (result == LZMA_STREAM_END)
            break;
        if (result != LZMA_OK) {
            Log("Error Lzma2Enc_Encode", LogLevel_ERROR);
            ok = false;
        }
    }
    lzma_end(&encoder);
    return ok;
}

} // namespace

bool WriteLzma2(const uint8_t *data, size_t length, WriteStream *sink, uint32_t dictionaryLimit, Lzma2Content content)
{
    lzma_options_lzma options;
    if (!encoderOptions(length, dictionaryLimit, content, &options)) {
        Log("Error Lzma2Enc_SetProps", LogLevel_ERROR);
        return false;
    }
    lzma_filter filter = {LZMA_FILTER_LZMA2, &options};
    uint8_t properties = 0;
    if (lzma_properties_encode(&filter, &properties) != LZMA_OK) {
        Log("Error Lzma2Enc_SetProps", LogLevel_ERROR);
        return false;
    }
    if (!sink->Write(&properties, 1) || !sink->WriteSizeVarint32(length))
        return false;

    // A long input with a small window is coded in two halves on two cores. The second half
    // starts with a dictionary reset, so the chunks of both halves form one stream; with a window
    // far below the half's length the reset loses next to nothing (about 0.3% on differences).
    const size_t half = length / 2;
    if (length < kSplitLength || uint64_t(options.dict_size) * 4 > half || std::thread::hardware_concurrency() < 2)
        return encodeChunks(options, data, length, LZMA_FINISH, sink);
    WriteStream second;
    bool secondOk = false;
    std::thread worker;
    try {
        worker =
            std::thread([&] { secondOk = encodeChunks(options, data + half, length - half, LZMA_FINISH, &second); });
    } catch (const std::system_error &) {
        return encodeChunks(options, data, length, LZMA_FINISH, sink);
    }
    const bool firstOk = encodeChunks(options, data, half, LZMA_SYNC_FLUSH, sink);
    worker.join();
    return firstOk && secondOk && sink->Append(&second);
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
