// Defines the discovery of executable elements: the fat-header walk and whole-file recognition.
#include "executableelements.h"

#include "disassembler.h"
#include "streams.h"

#include <new>

namespace mvpatch {

namespace {

// Assembles four bytes most significant first, whatever the host's order: bytes 00 00 00 02 give
// 2.
uint32_t loadBigEndian32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Half-open ranges intersect when each starts before the other ends, so [0,10) and [10,20) do not
// overlap.
bool overlapsAny(const std::vector<ExecutableElement> &elements, uint64_t offset, uint64_t size)
{
    for (const ExecutableElement &e : elements) {
        if (offset < e.offset + e.length && e.offset < offset + size)
            return true;
    }
    return false;
}

} // namespace

// Fat records are walked only in a file of at least 4096 bytes whose count is at most 8. The walk
// stops at the first record that is out of bounds, overlaps an earlier element or is detected
// longer than its size, and skips a record of no known type. If no element results, the whole file
// is tried once. False only when memory runs out.
bool FindExecutableElements(const uint8_t *data, size_t length, std::vector<ExecutableElement> *elements)
{
    constexpr size_t kFatMinimum = 4096;
    constexpr uint32_t kFatMagic = 0xCAFEBABE;
    constexpr uint32_t kMaxArchitectures = 8;
    constexpr size_t kFatHeader = 8;
    constexpr size_t kFatRecord = 20;
    elements->clear();
    ReadStream input(data, length);
    ReadStream header;
    // fields stays null when the file is shorter than the 8-byte header.
    const uint8_t *fields = input.View(0, kFatHeader, &header) ? header.Take(kFatHeader) : nullptr;
    try {
        if (length >= kFatMinimum && fields && loadBigEndian32(fields) == kFatMagic &&
            loadBigEndian32(fields + 4) <= kMaxArchitectures) {
            const uint32_t count = loadBigEndian32(fields + 4);
            for (uint32_t i = 0; i < count; ++i) {
                ReadStream recordView;
                // Record i starts at 8 + 20 * i, so record 2 at 48; its offset and size are its
                // bytes 8 and 12.
                if (!input.View(kFatHeader + i * kFatRecord, kFatRecord, &recordView))
                    break;
                const uint8_t *record = recordView.Take(kFatRecord);
                const uint32_t offset = loadBigEndian32(record + 8);
                const uint32_t size = loadBigEndian32(record + 12);
                if (!RangeFits(offset, size, length) || overlapsAny(*elements, offset, size))
                    break;
                ExecutableType kind;
                size_t detected;
                if (DetectExecutableType(data + offset, size, &kind, &detected) != PATCH_OK)
                    continue;
                if (detected > size)
                    break;
                elements->push_back(ExecutableElement{offset, size, kind});
            }
        }
        if (elements->empty()) {
            ExecutableType kind;
            size_t detected;
            // This element keeps the detected length, not the file's length.
            if (DetectExecutableType(data, length, &kind, &detected) == PATCH_OK)
                elements->push_back(ExecutableElement{0, detected, kind});
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

} // namespace mvpatch
