// Fuzzes executable discovery, recognition and disassembly from bytes, then encodes and reassembles what was found.
#include "disassembler.h"
#include "encodedprogram.h"
#include "executableelements.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

void encodeAndAssemble(const uint8_t *data, size_t size)
{
    mvpatch::ExecutableType kind;
    size_t length;
    if (mvpatch::DetectExecutableType(data, size, &kind, &length) != mvpatch::PATCH_OK)
        return;
    if (length > size)
        __builtin_trap();
    mvpatch::WriteStreamSet set;
    if (mvpatch::EncodeElement(data, size, &set) != mvpatch::PATCH_OK)
        return;
    mvpatch::WriteStream image, assembled;
    mvpatch::ReadStreamSet read;
    if (!set.CopyTo(&image) || !read.Init(image.Buffer(), image.Length()))
        return;
    // What the engine encoded itself must always assemble again.
    if (mvpatch::AssembleElement(&read, &assembled) != mvpatch::PATCH_OK)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The whole input, and each program a fat header names (as containers and ensemble patches find them).
    encodeAndAssemble(data, size);
    std::vector<mvpatch::ExecutableElement> elements;
    if (!mvpatch::FindExecutableElements(data, size, &elements))
        return 0;
    for (const mvpatch::ExecutableElement &element : elements) {
        if (element.offset > size || element.length > size - element.offset)
            __builtin_trap();
        if (element.offset != 0)
            encodeAndAssemble(data + element.offset, element.length);
    }
    return 0;
}
