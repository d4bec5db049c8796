// Declares SourceReader, varints and byte runs read from a ByteSource.
#pragma once

#include "bytesource.h"
#include "streams.h"

namespace mvpatch {

// Keeps the source's current piece, so small reads cost no call into the source. It takes at most
// limit bytes from the source in all, and at most piece at a time: a reader with piece 1 leaves
// the source standing right behind the last byte it read.
class SourceReader
{
public:
    explicit SourceReader(ByteSource *source, uint64_t limit = ~uint64_t(0), size_t piece = ~size_t(0))
        : source_(source), limit_(limit), piece_(piece)
    {
    }

    [[nodiscard]] bool ReadByte(uint8_t *out)
    {
        if (left_ == 0 && !refill())
            return false;
        *out = *at_++;
        --left_;
        ++consumed_;
        return true;
    }
    // The varints of ReadStream; a failed read may have moved the reader.
    [[nodiscard]] bool ReadVarint32(uint32_t *out);
    [[nodiscard]] bool ReadVarint32Signed(int32_t *out);
    // Points *data at the next 1 to max bytes and moves past them; false at the end or on a fault.
    [[nodiscard]] bool Take(size_t max, const uint8_t **data, size_t *count);
    // Appends the next count bytes to target, from the source straight into its room where the
    // source can; false when fewer are left or target fails.
    [[nodiscard]] bool CopyTo(WriteStream *target, uint64_t count);
    // Bytes read through this reader so far.
    uint64_t Consumed() const { return consumed_; }
    ByteSource *source() const { return source_; }

private:
    static constexpr size_t kMaxVarintBytes = 5;
    static constexpr size_t kMinimumRoom = 64 * 1024;

    bool refill();
    bool gatherVarint(uint8_t *bytes, size_t *count);

    ByteSource *source_;
    uint64_t limit_;
    size_t piece_;
    const uint8_t *at_ = nullptr;
    size_t left_ = 0;
    uint64_t consumed_ = 0;
};

} // namespace mvpatch
