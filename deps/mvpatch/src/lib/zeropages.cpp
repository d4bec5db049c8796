// Defines ZeroPages on an anonymous private mapping.
#include "zeropages.h"

#include "streams.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace mvpatch {

namespace {

// A patch of small files maps and unmaps several buffers per pair, and each unmap flushes the
// TLB of every core the process runs on. Below this size the heap's reused memory, zeroed, is
// cheaper, and the pages a mapping would save are few.
constexpr size_t kHeapLength = 256 << 10;

} // namespace

ZeroPages::ZeroPages(size_t length, bool populate)
{
    if (length == 0) {
        valid_ = true;
        return;
    }
    if (length < kHeapLength) {
        data_ = static_cast<uint8_t *>(std::calloc(length, 1));
        if (!data_)
            return;
        length_ = length;
        valid_ = heap_ = true;
        return;
    }
    void *mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | (populate ? MAP_POPULATE : 0), -1, 0);
    if (mapped == MAP_FAILED)
        return;
    data_ = static_cast<uint8_t *>(mapped);
    length_ = length;
    valid_ = true;
}

ZeroPages::~ZeroPages()
{
    if (data_ && heap_)
        std::free(data_);
    else if (data_)
        ::munmap(data_, length_);
}

std::unique_ptr<ZeroPages> LayOutStreamSet(WriteStreamSet *set, size_t tail_length)
{
    // A stream-set image and the LZMA2 block around it record their lengths in 32 bits.
    constexpr uint64_t kMaxImage = 0xFFFFFFFFu;
    const size_t count = set->count();
    if (count == 0)
        return nullptr;
    uint64_t total = tail_length;
    for (size_t i = 0; i < count; ++i)
        total += set->stream(i)->Length();
    WriteStream head;
    bool ok = total <= kMaxImage && head.WriteVarint32(kStreamSetVersion) && head.WriteSizeVarint32(count);
    for (size_t i = 0; ok && i < count; ++i)
        ok = head.WriteSizeVarint32(set->stream(i)->Length() + (i + 1 == count ? tail_length : 0));
    if (!ok || total + head.Length() > kMaxImage)
        return nullptr;
    std::unique_ptr<ZeroPages> pages(new (std::nothrow) ZeroPages(size_t(total + head.Length())));
    if (!pages || !pages->IsValid())
        return nullptr;
    uint8_t *at = pages->data();
    std::memcpy(at, head.Buffer(), head.Length());
    at += head.Length();
    for (size_t i = 0; i < count; ++i) {
        WriteStream *stream = set->stream(i);
        if (stream->Length() != 0)
            std::memcpy(at, stream->Buffer(), stream->Length());
        at += stream->Length();
        stream->Retire();
    }
    return pages;
}

} // namespace mvpatch
