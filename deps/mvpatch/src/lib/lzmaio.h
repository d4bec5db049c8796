// Declares the LZMA2 block: properties byte, size varint, raw LZMA2 stream through its end marker.
#pragma once

#include "streams.h"

#include <functional>

namespace mvpatch {

// Decodes one block from source onto the end of sink in one call; on success source points past it.
[[nodiscard]] bool ReadLzma2(ReadStream *source, WriteStream *sink);

// Tells that a reader or writer is done with input bytes [data, data + length), so that a caller
// reading from a mapped file may drop those pages. The writer calls it from its coding threads.
using Lzma2InputRelease = std::function<void(const uint8_t *data, size_t length)>;

// Decodes one block chunk by chunk, handing each piece to consume (which may stop it by returning
// false), so the content never has to be held whole; release (when given) hears of the input
// decoded so far. On success source points past the block.
using Lzma2ChunkSink = std::function<bool(const uint8_t *data, size_t length)>;
[[nodiscard]] bool ReadLzma2Chunked(ReadStream *source, const Lzma2ChunkSink &consume,
                                    const Lzma2InputRelease &release = {});

// Receives the bytes of a block in order as they are ready; false stops the writing.
using Lzma2OutputSink = std::function<bool(const uint8_t *data, size_t length)>;

// Compresses the remaining bytes of source (which is then consumed) as one block.
[[nodiscard]] bool WriteLzma2(ReadStream *source, WriteStream *sink);
// What a block holds, for the encoder's settings: any data; a difference payload, mostly long
// runs of zeros between sparse small differences; or an ensemble body, the corrections of encoded
// program streams (index and RVA streams, copy bytes) around such a payload.
enum class Lzma2Content { General, Difference, EnsembleBody };

// dictionaryLimit, when not 0, caps the window and with it the encoder's memory (about twelve
// times the window); difference payloads lose nothing with a small one.
[[nodiscard]] bool WriteLzma2(const uint8_t *data, size_t length, WriteStream *sink, uint32_t dictionaryLimit = 0,
                              Lzma2Content content = Lzma2Content::General);

// Writes the block of data through emit as its chunks finish. Long inputs are cut into chunks
// by their length alone, each an independent stream coded on one of up to two threads, so the
// bytes never depend on the machine; memory holds the encoders at work and their chunks' output,
// never the whole block. Regions that do not compress are stored without running the encoder.
[[nodiscard]] bool WriteLzma2Streamed(const uint8_t *data, size_t length, const Lzma2OutputSink &emit,
                                      const Lzma2InputRelease &release = {}, uint32_t dictionaryLimit = 0,
                                      Lzma2Content content = Lzma2Content::General);

// For tests: the longest chunk coded as one stream and the number of coding threads; 0 restores
// the defaults (three windows but at least 64 MiB; two threads where the machine has two cores).
void SetLzma2WriterTuning(size_t chunkLength, unsigned threads);

// The length of the block WriteLzma2 would write, estimated from a quick greedy pass at a small
// fraction of its time. The estimate is the larger: the full parse saves 19-25% on real
// difference payloads and ensemble bodies. False when the encoder fails.
[[nodiscard]] bool EstimateLzma2Length(const uint8_t *data, size_t length, uint32_t dictionaryLimit,
                                       Lzma2Content content, size_t *estimate);

} // namespace mvpatch
