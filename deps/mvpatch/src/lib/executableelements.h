// Declares the discovery of executable elements in a file: the programs of a fat file, or the file itself.
#pragma once

#include "executabletype.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mvpatch {

// One executable inside a file: its byte range and the kind its header was recognised as.
struct ExecutableElement {
    size_t offset;
    size_t length;
    ExecutableType kind;
};

// Fills elements with the executables inside a fat (multi-architecture) file, or with the whole
// input's detected extent when it is one executable; empty when it holds none. False only when
// memory runs out.
[[nodiscard]] bool FindExecutableElements(const uint8_t *data, size_t length, std::vector<ExecutableElement> *elements);

} // namespace mvpatch
