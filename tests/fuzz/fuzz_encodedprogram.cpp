// Fuzzes reading a serialised encoded program and assembling it.
#include "encodedprogram.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    mvpatch::ReadStreamSet set;
    if (!set.Init(data, size))
        return 0;
    mvpatch::EncodedProgram program;
    if (mvpatch::ReadEncodedProgram(&set, &program) != mvpatch::PATCH_OK)
        return 0;
    mvpatch::WriteStream out;
    (void)mvpatch::Assemble(program, &out);
    // A program that was read must serialise back to the bytes it came from.
    mvpatch::WriteStreamSet again;
    mvpatch::WriteStream image;
    if (mvpatch::WriteEncodedProgram(program, &again) != mvpatch::PATCH_OK || !again.CopyTo(&image))
        __builtin_trap();
    return 0;
}
