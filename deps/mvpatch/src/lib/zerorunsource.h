// Declares ZeroRunSource, bytes read once from a source and held with their long zero runs left out.
#pragma once

#include "bytesource.h"
#include "nothrowarray.h"
#include "streams.h"

namespace mvpatch {

class SourceReader;

// The diff run of a correction between two encodings of nearly the same program is mostly zeros
// (on a large library three in four of its bytes lie in runs of 128 zeros or more): held as it
// comes it costs as much memory as the program. Here only the other bytes are held; a run of zeros
// is handed out from one page of them.
class ZeroRunSource : public ByteSource
{
public:
    // Zero runs shorter than this are held like any other bytes.
    static constexpr size_t kMinZeroRun = 128;

    ZeroRunSource() = default;

    // Reads length bytes from reader, to be handed out from their start. Called once, before any
    // Fork. False when reader ends early or fails (the reader's source tells which), or when memory
    // runs out (OutOfMemory).
    [[nodiscard]] bool ReadFrom(SourceReader *reader, uint32_t length);
    bool OutOfMemory() const { return literals_.Failed() || segments_.failed(); }
    // Memory held for the bytes, in bytes.
    size_t HeldBytes() const;

    [[nodiscard]] bool Next(size_t max, const uint8_t **data, size_t *count) override;
    bool Failed() const override { return false; }
    // The fork reads the bytes of this source, which must outlive it.
    std::unique_ptr<ByteSource> Fork() const override;

private:
    // A run of zeros, then that many bytes of literals_ in order.
    struct Segment {
        uint32_t zeros;
        uint32_t literals;
    };

    bool holdZeros(uint32_t count);
    bool holdLiterals(const uint8_t *bytes, size_t count);

    WriteStream literals_;
    NoThrowArray<Segment, 256> segments_;
    // Whose bytes this source hands out: its own, or for a fork those of the source it came from.
    const ZeroRunSource *held_ = this;
    // The read position: the next segment, and what is left of the current one.
    size_t segment_ = 0;
    uint32_t zerosLeft_ = 0;
    uint32_t literalsLeft_ = 0;
    size_t literalAt_ = 0;
};

} // namespace mvpatch
