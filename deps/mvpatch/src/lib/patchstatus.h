// Declares PatchStatus, the result codes of applying an ensemble patch.
#pragma once

namespace mvpatch {

// The numbers are part of the updater's interface (its messages are chosen by them).
enum PatchStatus {
    PATCH_OK = 1,
    PATCH_GENERAL_ERROR = 2,
    PATCH_CANNOT_OPEN_PATCH = 3,
    PATCH_FILE_IO_ERROR = 4, // the old file could not be opened, or the new file not written
    PATCH_BAD_MAGIC = 5,
    PATCH_BAD_VERSION = 6,
    PATCH_CORRUPT = 7,
    PATCH_CRC_MISMATCH = 8,
    PATCH_BAD_BASE = 12,
    PATCH_STREAM_ERROR = 20,
    PATCH_STREAM_NOT_CONSUMED = 21,
    PATCH_READ_PROGRAM_FAILED = 23,
    PATCH_UNSUPPORTED_ELEMENT = 24,
    PATCH_DISASSEMBLY_FAILED = 25,
    PATCH_ASSEMBLY_FAILED = 26,
    PATCH_TRIM_FAILED = 28,
};

// What a status means, for tools and logs; "unknown status" for a number not listed.
const char *PatchStatusText(int status);

} // namespace mvpatch
