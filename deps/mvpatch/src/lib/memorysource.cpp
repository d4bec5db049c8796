// Defines MemorySource, a ByteSource over bytes held in memory.
#include "memorysource.h"

#include <algorithm>
#include <new>

namespace mvpatch {

// A piece of 0 is raised to 1, so Next still moves while bytes remain.
MemorySource::MemorySource(const ReadStream &bytes, size_t piece) : bytes_(bytes), piece_(std::max<size_t>(piece, 1)) {}

// The count is the least of max, piece and the remaining bytes: max 10, piece 4 and 7 left give 4.
bool MemorySource::Next(size_t max, const uint8_t **data, size_t *count)
{
    *count = std::min({max, piece_, bytes_.Remaining()});
    *data = bytes_.Take(*count);
    return *count > 0;
}

std::unique_ptr<ByteSource> MemorySource::Fork() const
{
    // Fork can return null when allocation fails.
    return std::unique_ptr<ByteSource>(new (std::nothrow) MemorySource(bytes_, piece_));
}

} // namespace mvpatch
