// Declares what the LZMA2 block writers share: how a block is cut into chunks and how one chunk is coded.
#pragma once

#include "lzmaio.h"

#include <lzma.h>

#include <cstddef>
#include <cstdint>

namespace mvpatch {

// The settings of one block and where its chunks lie. The chunks depend only on the content's
// length and the window, never on the machine: as few as the longest allowed chunk permits, of
// equal length but for rounding.
struct Lzma2BlockLayout {
    lzma_options_lzma options;
    uint8_t properties = 0;
    size_t length = 0;
    uint64_t chunkCount = 1;

    size_t chunkStart(uint64_t chunk) const { return size_t(uint64_t(length) * chunk / chunkCount); }
};

// False (logged) when the encoder refuses the settings.
[[nodiscard]] bool LayOutLzma2Block(size_t length, uint32_t dictionaryLimit, Lzma2Content content,
                                    Lzma2BlockLayout *layout);

// Appends one chunk, coded on its own from a dictionary reset, to out; the last chunk of a block
// ends with the end marker. release (when given) hears of the input as the coder is done with it.
[[nodiscard]] bool CodeLzma2Chunk(const lzma_options_lzma &options, const uint8_t *data, size_t length, bool last,
                                  const Lzma2InputRelease &release, WriteStream *out);

// How many chunks are coded at once: as tuned, or two where the machine has two cores.
unsigned Lzma2WriterThreads();

} // namespace mvpatch
