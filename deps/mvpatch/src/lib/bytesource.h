// Declares ByteSource, bytes handed out piece by piece by whoever holds or makes them.
#pragma once

#include <boost/noncopyable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace mvpatch {

// A forward-only supply of bytes: a region in memory, or a decoder that makes them as they are read.
class ByteSource : private boost::noncopyable
{
public:
    virtual ~ByteSource() = default;

    // Points *data at the next 1 to max bytes (max > 0), their number in *count, and moves past
    // them; the piece stays valid until the next call. False at the end or on a fault.
    [[nodiscard]] virtual bool Next(size_t max, const uint8_t **data, size_t *count) = 0;
    // Copies the next 1 to max bytes (max > 0) to dest, their number in *count, and moves past them;
    // false at the end or on a fault. A source that makes its bytes may make them right there.
    [[nodiscard]] virtual bool ReadInto(uint8_t *dest, size_t max, size_t *count);
    // True once the source stopped on a fault of its data rather than at its end.
    virtual bool Failed() const = 0;
    // A second source over the same bytes standing where this one stands now, reading on
    // independently of it; null when memory runs out or this one has failed.
    virtual std::unique_ptr<ByteSource> Fork() const = 0;

    // Moves past count bytes; false when fewer are left.
    [[nodiscard]] bool Skip(uint64_t count);
    // Reads on to the end, so a source that checks its data has seen all of it; false on a fault.
    [[nodiscard]] bool Drain();
};

} // namespace mvpatch
