// Defines ZeroPages on an anonymous private mapping.
#include "zeropages.h"

#include <sys/mman.h>

namespace mvpatch {

ZeroPages::ZeroPages(size_t length)
{
    if (length == 0) {
        valid_ = true;
        return;
    }
    void *mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return;
    data_ = static_cast<uint8_t *>(mapped);
    length_ = length;
    valid_ = true;
}

ZeroPages::~ZeroPages()
{
    if (data_)
        ::munmap(data_, length_);
}

} // namespace mvpatch
