// Declares the choice of a new program's label indexes that lines its labels up with an old program's.
#pragma once

#include "disassembledprogram.h"
#include "encodedprogram.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace mvpatch {

// What alignment needs of the old program, so that the program can be released before the new
// one is disassembled: its reference sites in instruction order and its labels.
struct ProgramOutline {
    enum class Kind : uint8_t { Rel32, Abs32 };
    struct Site {
        uint64_t fingerprint; // the site's kind and the literal bytes since the previous site
        uint32_t rva;
        uint32_t label; // the index of the site's label
        Kind kind;
    };
    std::vector<Site> sites;
    // By kind: (RVA, index) of every label, in RVA order.
    std::vector<std::pair<uint32_t, uint32_t>> labels[2];
};

// Fills outline from program, whose indexes must be assigned. False when memory runs out.
[[nodiscard]] bool OutlineProgram(const DisassembledProgram &program, ProgramOutline *outline);

// Gives new_program's rel32 and abs32 labels indexes such that a label marking the same code or
// data as a label of old_program (whose indexes are assigned) gets that label's index; labels
// without a counterpart get fresh indexes after the old ones. Only the indexes of new_program
// change, so its encoding still assembles to the same bytes. False when memory runs out; every
// label then still has an index of its own, aligned or not.
[[nodiscard]] bool AlignLabels(const ProgramOutline &old_outline, DisassembledProgram *new_program);
// The same from the old program itself.
[[nodiscard]] bool AlignLabels(const DisassembledProgram &old_program, DisassembledProgram *new_program);

// Fills the RVA slots that no label of new_program uses (the indexes of old labels that have no
// counterpart) with the old RVA moved like the nearest used slot before it, so that the
// delta-coded RVAs of both encodings agree around them. Assembly never reads those slots.
void FillUnusedRvas(const EncodedProgram &old_encoded, const DisassembledProgram &new_program,
                    EncodedProgram *new_encoded);

} // namespace mvpatch
