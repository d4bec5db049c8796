// Defines the reading helpers every ByteSource shares.
#include "bytesource.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace mvpatch {

// Borrows the next piece through Next and copies it out, so *count is whatever Next granted, never
// more than max; on false, dest is left as it was.
bool ByteSource::ReadInto(uint8_t *dest, size_t max, size_t *count)
{
    const uint8_t *data;
    if (!Next(max, &data, count))
        return false;
    std::memcpy(dest, data, *count);
    return true;
}

bool ByteSource::Skip(uint64_t count)
{
    while (count > 0) {
        const uint8_t *data;
        size_t got;
        // Next may hand back fewer bytes than asked, so the loop repeats; the clamp keeps a 64-bit
        // count within size_t where size_t is narrower.
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(count, std::numeric_limits<size_t>::max()));
        if (!Next(piece, &data, &got))
            return false;
        count -= got;
    }
    return true;
}

bool ByteSource::Drain()
{
    const uint8_t *data;
    size_t got;
    // Reading stops on both end and fault, so Failed tells which one happened.
    while (Next(std::numeric_limits<size_t>::max(), &data, &got)) {
    }
    return !Failed();
}

} // namespace mvpatch
