// Declares PatchStatus, the result codes of the engine's patch, program and disassembly steps.
#pragma once

namespace mvpatch {

enum PatchStatus {
    PATCH_OK = 1,
    PATCH_GENERAL_ERROR = 2,
    PATCH_CANNOT_OPEN_PATCH = 3,
    PATCH_CANNOT_OPEN_OLD_OR_WRITE_NEW = 4,
    PATCH_BAD_MAGIC = 5,
    PATCH_BAD_VERSION = 6,
    PATCH_CORRUPT = 7,
    PATCH_CRC_MISMATCH = 8,
    PATCH_BAD_BASE = 12,
    PATCH_STREAM_ERROR = 20,
    PATCH_STREAM_NOT_CONSUMED = 21,
    PATCH_READ_ENCODED_PROGRAM_FAILED = 23,
    PATCH_UNSUPPORTED_EXECUTABLE = 24,
    PATCH_DISASSEMBLY_FAILED = 25,
    PATCH_ASSEMBLY_FAILED = 26,
    PATCH_TRIM_FAILED = 28,
};

} // namespace mvpatch
