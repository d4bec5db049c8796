// Declares the binary difference patch: control triples, diff bytes and extra bytes.
#pragma once

#include "streams.h"

#include <functional>

namespace mvpatch {

class ByteSource;
class OutputSink;

// Opens a patch written with header, followed by the new output's checksum.
constexpr char kDiffMagic[8] = {'M', 'V', 'D', 'I', 'F', 'F', '1', '0'};

// Appends the output of patch applied to old's remaining bytes onto new_stream.
[[nodiscard]] bool ApplyDiff(ReadStream *old_stream, ReadStream *patch, WriteStream *new_stream, bool header);
// The same with the old input given as consecutive parts (parts[0], then parts[1], ...), read in
// place, so a caller need not join them into one buffer first.
[[nodiscard]] bool ApplyDiff(const ReadStream *old_parts, size_t part_count, ReadStream *patch, WriteStream *new_stream,
                             bool header);
// The same with the output handed to sink piece by piece (a file, say) instead of held whole.
[[nodiscard]] bool ApplyDiff(const ReadStream *old_parts, size_t part_count, ReadStream *patch, OutputSink *sink,
                             bool header);

// How many bytes of control and diff runs a streamed apply reads into memory; larger runs are read
// by forks of the source instead, in bounded memory and at the cost of decoding them again.
constexpr uint64_t kHeldRunsLimit = 64 << 20;

// The same with the patch read from patch as it is decoded: its patch_length bytes from where the
// source stands. On success the source has been read to its end (a decoder has checked all of
// its data); a patch of method 1 or 2 is held in memory, compressed as it is.
[[nodiscard]] bool ApplyDiff(const ReadStream *old_parts, size_t part_count, ByteSource *patch, uint64_t patch_length,
                             OutputSink *sink, bool header, uint64_t held_limit = kHeldRunsLimit);

// What the inputs of a difference are. Encoded programs (stream-set images of disassembled
// executables) shift a little nearly everywhere: their literal runs hold moved addresses and their
// tables moved offsets, so the matcher follows a nearby alignment more readily there.
enum class DiffInput { Files, EncodedPrograms };

// Old inputs longer than this many bytes are matched through a sampled index whose memory is a
// third of a byte per old byte, instead of a suffix array (about five bytes per old byte).
uint64_t LargeDiffThreshold();

// Tells that the generator can do without the pages of input bytes [data, data + length) for a
// while: it reads them again later only if it needs them. Only a caller whose pages come back as
// they were when dropped (a mapped file) may drop them.
using DiffInputRelease = std::function<void(const uint8_t *data, size_t length)>;

// Writes a patch that turns old's remaining bytes into new's remaining bytes (both are consumed).
// The old input may be of any size, the new one below 4 GiB (with method 2 a little less).
// method: 0 raw, 1 three LZMA2 blocks, 2 one LZMA2 block around the raw payload. Besides the
// index of the old input and the patch, memory holds a few chunks of the payload being compressed.
[[nodiscard]] bool GenerateDiff(ReadStream *old_stream, ReadStream *new_stream, WriteStream *patch, bool header,
                                int method, DiffInput input = DiffInput::Files, const DiffInputRelease &release = {});

// Told the whole length of a patch before its first byte, once the copies are found; false stops
// the generation.
using DiffPatchStart = std::function<bool(uint64_t length)>;
// Receives the bytes of a patch in order; false stops the generation.
using DiffPatchSink = std::function<bool(const uint8_t *data, size_t length)>;

// The patch GenerateDiff writes without header and with method 0, handed to sink in pieces instead
// of held whole: a caller can compress or write it as it is made.
[[nodiscard]] bool GenerateRawDiff(ReadStream *old_stream, ReadStream *new_stream, const DiffPatchStart &start,
                                   const DiffPatchSink &sink, DiffInput input = DiffInput::Files,
                                   const DiffInputRelease &release = {});

} // namespace mvpatch
