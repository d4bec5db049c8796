// Declares MemorySource, a ByteSource over bytes held in memory.
#pragma once

#include "bytesource.h"
#include "streams.h"

#include <limits>

namespace mvpatch {

// Hands out the remaining bytes of a cursor in place, in pieces of at most piece bytes (tests
// choose small ones to reach the piece boundaries of every reader).
class MemorySource : public ByteSource
{
public:
    explicit MemorySource(const ReadStream &bytes, size_t piece = std::numeric_limits<size_t>::max());

    [[nodiscard]] bool Next(size_t max, const uint8_t **data, size_t *count) override;
    bool Failed() const override { return false; }
    std::unique_ptr<ByteSource> Fork() const override;
    // The bytes not handed out yet.
    const ReadStream &Rest() const { return bytes_; }

private:
    ReadStream bytes_;
    size_t piece_;
};

} // namespace mvpatch
