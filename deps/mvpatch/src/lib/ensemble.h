// Declares the ensemble patch: a header, transformation parameters and four correcting streams.
#pragma once

#include "diff.h"
#include "files.h"
#include "lzmaio.h"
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
// The apply gives the heap's free pages back between its stages only when the elements it
// transforms are at least this long together; smaller ones free too little to pay for a trim.
constexpr uint64_t kTrimAfterElementsOf = 1 << 20;

// Applies the patch at patch_path to old_path and writes the result to new_path, in chunks, never
// holding it whole. On any status but PATCH_OK new_path is left as it was and nothing is left
// beside it. held_limit: see kHeldRunsLimit (tests lower it to reach the forked decoders).
// durability: how new_path is committed (see ReplacementFile).
PatchStatus ApplyEnsemblePatch(const std::string &old_path, const std::string &patch_path, const std::string &new_path,
                               uint64_t held_limit = kHeldRunsLimit, Durability durability = Durability::kSynced);

// The same on bytes in memory; the result is appended to new_file (callers pass an empty stream).
PatchStatus ApplyEnsemblePatch(const uint8_t *old_data, size_t old_length, const uint8_t *patch_data,
                               size_t patch_length, WriteStream *new_file, uint64_t held_limit = kHeldRunsLimit);
// The same with the result handed to new_file piece by piece; a sink that fails gives
// PATCH_STREAM_ERROR.
PatchStatus ApplyEnsemblePatch(const uint8_t *old_data, size_t old_length, const uint8_t *patch_data,
                               size_t patch_length, OutputSink *new_file, uint64_t held_limit = kHeldRunsLimit);

// Which form GenerateEnsemblePatch writes. Best: with transformations of the executable elements
// when that patch is smaller than the one without (of a file with several elements, only those
// whose encoded programs cost less to correct than their bytes are transformed); Plain: without; Transformed: with
// whenever an element pair can be transformed, whatever the size (for measurements).
enum class EnsembleElements { Best, Plain, Transformed };

// Writes an ensemble patch turning old_file into new_file. With transformations, the executable
// elements of both files are paired in order, and stream 2 turns the old elements' encoded
// programs into the new ones', whose label indexes are lined up with the old ones'. Every patch is
// applied before it is written; a form that does not restore new_file is not written.
// transformations, when given, receives the number of transformations the written patch carries.
// Both inputs are consumed. Inputs beyond LargeDiffThreshold() get the plain form, made, compressed
// and checked against new_file in pieces, never holding its difference or the restored file; the
// new file must stay below 4 GiB. release, when given, hears of input bytes not needed for a while (a
// caller with mapped files may drop their pages).
[[nodiscard]] bool GenerateEnsemblePatch(ReadStream *old_file, ReadStream *new_file, WriteStream *patch,
                                         EnsembleElements elements = EnsembleElements::Best,
                                         size_t *transformations = nullptr, const Lzma2InputRelease &release = {});

} // namespace mvpatch
