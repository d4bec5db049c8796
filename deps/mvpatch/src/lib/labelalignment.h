// Declares the choice of a new program's label indexes that lines its labels up with an old program's.
#pragma once

#include "disassembledprogram.h"
#include "encodedprogram.h"

namespace mvpatch {

// Gives new_program's rel32 and abs32 labels indexes such that a label marking the same code or
// data as a label of old_program (whose indexes are assigned) gets that label's index; labels
// without a counterpart get fresh indexes after the old ones. Only the indexes of new_program
// change, so its encoding still assembles to the same bytes. False when memory runs out; every
// label then still has an index of its own, aligned or not.
[[nodiscard]] bool AlignLabels(const DisassembledProgram &old_program, DisassembledProgram *new_program);

// Fills the RVA slots that no label of new_program uses (the indexes of old labels that have no
// counterpart) with the old RVA moved like the nearest used slot before it, so that the
// delta-coded RVAs of both encodings agree around them. Assembly never reads those slots.
void FillUnusedRvas(const EncodedProgram &old_encoded, const DisassembledProgram &new_program,
                    EncodedProgram *new_encoded);

} // namespace mvpatch
