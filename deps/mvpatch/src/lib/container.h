// Declares the compressed file container: magic, checksum, preprocessing directive, one LZMA2 block.
#pragma once

#include "executabletype.h"
#include "files.h"

#include <cstdint>
#include <string>

namespace mvpatch {

constexpr uint32_t kContainerMagic = 132781929;
constexpr uint32_t kDirectivePlainLzma2 = 1;
constexpr uint32_t kDirectiveDisAndDiff = 2;

// Restores the file held by the container at input_path into output_path. On failure the output
// path is left as it was and the reason is in the engine log.
[[nodiscard]] bool UnpackContainerFile(const std::string &input_path, const std::string &output_path);
// The same, refusing content of more than max_output_size bytes; *over_limit (when given) tells
// that this was the reason. Decoding stops at the limit, so a small container cannot fill the disk.
// durability: how output_path is committed (see ReplacementFile).
[[nodiscard]] bool UnpackContainerFile(const std::string &input_path, const std::string &output_path,
                                       uint64_t max_output_size, bool *over_limit,
                                       Durability durability = Durability::kSynced);

// Packs input_path into a container at output_path. With preprocess, executables are stored
// disassembled when that form restores the input exactly and is smaller; otherwise, and without
// the flag, the file is stored as one LZMA2 block. Nothing is written when packing fails.
// durability: how output_path is committed (see ReplacementFile).
[[nodiscard]] bool PackContainerFile(const std::string &input_path, const std::string &output_path, bool preprocess,
                                     Durability durability = Durability::kSynced);

} // namespace mvpatch
