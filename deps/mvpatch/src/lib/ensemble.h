// Declares the ensemble patch: a header, transformation parameters and four correcting streams.
#pragma once

#include "patchstatus.h"
#include "streams.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace mvpatch {

constexpr uint32_t kEnsembleMagic = 7696195;
constexpr uint32_t kEnsembleVersion = 20110216;
// Parameters, parameter corrections, element corrections, and the difference to the new file.
constexpr size_t kEnsembleStreamCount = 4;

// Applies the patch at patch_path to old_path and writes the result to new_path. On any status but
// PATCH_OK new_path is left as it was.
PatchStatus ApplyEnsemblePatch(const std::string &old_path, const std::string &patch_path, const std::string &new_path);

// The same on bytes in memory; the result is appended to new_file (callers pass an empty stream).
PatchStatus ApplyEnsemblePatch(const uint8_t *old_data, size_t old_length, const uint8_t *patch_data,
                               size_t patch_length, WriteStream *new_file);

// Writes an ensemble patch without transformations: the ensemble base is the old file alone and the
// last stream a difference from it to the new file. Both inputs are consumed. Fails for inputs of
// 2 GiB or more.
[[nodiscard]] bool GenerateEnsemblePatch(ReadStream *old_file, ReadStream *new_file, WriteStream *patch);

} // namespace mvpatch
