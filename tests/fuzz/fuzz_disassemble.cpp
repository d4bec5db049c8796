// Fuzzes executable recognition and disassembly from bytes, then encodes and reassembles what was found.
#include "disassembler.h"
#include "encodedprogram.h"

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    mvpatch::ExecutableType kind;
    size_t length;
    if (mvpatch::DetectExecutableType(data, size, &kind, &length) != mvpatch::PATCH_OK)
        return 0;
    if (length > size)
        __builtin_trap();
    mvpatch::WriteStreamSet set;
    if (mvpatch::EncodeElement(data, size, &set) != mvpatch::PATCH_OK)
        return 0;
    mvpatch::WriteStream image, assembled;
    mvpatch::ReadStreamSet read;
    if (!set.CopyTo(&image) || !read.Init(image.Buffer(), image.Length()))
        return 0;
    // What the engine encoded itself must always assemble again.
    if (mvpatch::AssembleElement(&read, &assembled) != mvpatch::PATCH_OK)
        __builtin_trap();
    return 0;
}
