// Defines the texts of the ensemble patch's result codes.
#include "patchstatus.h"

namespace mvpatch {

// Takes an int rather than a PatchStatus, so any number can be looked up. Each text is a string
// literal with static lifetime, so the caller can keep the pointer and never frees it.
const char *PatchStatusText(int status)
{
    switch (status) {
    case PATCH_OK: return "success";
    case PATCH_GENERAL_ERROR: return "a difference patch failed to apply or an element could not be transformed";
    case PATCH_CANNOT_OPEN_PATCH: return "the patch file could not be opened";
    // One code covers both the old file and the new one, so the text cannot tell which of them
    // failed.
    case PATCH_FILE_IO_ERROR: return "the old file could not be opened or the new file could not be written";
    case PATCH_BAD_MAGIC: return "not an ensemble patch";
    case PATCH_BAD_VERSION: return "wrong version of ensemble patch";
    case PATCH_CORRUPT: return "corrupt patch header or transformation parameters";
    case PATCH_CRC_MISMATCH: return "checksum mismatch of the old file or of the result";
    case PATCH_BAD_BASE: return "a transformation's base range is missing or outside the old file";
    case PATCH_STREAM_ERROR: return "stream error (likely out of memory or a corrupt patch body)";
    case PATCH_STREAM_NOT_CONSUMED: return "a stream set of the patch was not consumed exactly";
    case PATCH_READ_PROGRAM_FAILED: return "an encoded program could not be read";
    case PATCH_UNSUPPORTED_ELEMENT: return "an element is not recognised as an executable";
    case PATCH_DISASSEMBLY_FAILED: return "disassembly of an element failed";
    case PATCH_ASSEMBLY_FAILED: return "assembly of an encoded program failed";
    case PATCH_TRIM_FAILED: return "trimming the labels of an element failed";
    // Numbers in the gaps of the enum, such as 9 to 11 or 22, land here, as do those out of range.
    default: return "unknown status";
    }
}

} // namespace mvpatch
