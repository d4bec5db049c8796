// Declares ExecutableType, the kinds of executable the engine can recognise.
#pragma once

namespace mvpatch {

// The numbers are stored in containers and ensemble patches.
enum ExecutableType {
    EXE_UNKNOWN = 0,
    EXE_WIN_32_X86 = 1,
    EXE_ELF_32_X86 = 2,
    EXE_ELF_32_ARM = 3,
    EXE_WIN_32_X64 = 4,
    EXE_ELF_64_X64 = 5,
    EXE_MACHO_X86 = 6,
    EXE_MACHO_X64 = 7,
};

// Name of a kind for log texts; any value not listed is "UNKNOWN".
const char *ExecutableTypeName(int type);

} // namespace mvpatch
