// Declares DisassemblerElf32ARM, the disassembler of 32-bit ARM ELF files, and the coding of ARM and Thumb branches.
#pragma once

#include "disassembler_elf.h"

namespace mvpatch {

// The branch instructions whose targets become labels. The values are stored, plus one, in the top
// four bits of a compressed opcode.
enum ArmForm : uint32_t {
    ARM_THUMB_BCOND = 0, // 16-bit Thumb conditional branch
    ARM_THUMB_B = 1,     // 16-bit Thumb unconditional branch
    ARM_B = 2,           // ARM branch or branch with link
    ARM_THUMB2_BL = 3,   // Thumb-2 branch with link (and exchange) or wide branch
    ARM_THUMB2_BCOND = 4 // Thumb-2 conditional wide branch
};

class DisassemblerElf32ARM : public DisassemblerElf32
{
public:
    DisassemblerElf32ARM(const uint8_t *start, size_t length) : DisassemblerElf32(start, length) {}
    ExecutableType kind() const override { return EXE_ELF_32_ARM; }

    // Splits an instruction of form at rva into its compressed opcode and the distance from rva to
    // its target. False for a form above 4.
    static bool Compress(uint32_t form, uint32_t value, uint32_t rva, uint16_t *opcode, uint32_t *relative_target);
    // Rebuilds the instruction from its compressed opcode and the distance from its RVA to the target.
    static bool Decompress(uint32_t form, uint16_t opcode, uint32_t displacement, uint32_t *value);
    // 2 or 4 bytes; 0xFFFF for a form above 4.
    static uint16_t FormSize(uint32_t form);

protected:
    uint16_t ElfMachine() const override { return 40; }
    bool RelToRva(const uint8_t *entry, uint32_t *rva) const override;
    bool ParseRelocationSection(const ElfSection &section, DisassembledProgram *program) override;
    bool ParseRel32RelocsFromSection(const ElfSection &section) override;
    bool EmitRel32(const Rel32Reference &reference, uint32_t target, DisassembledProgram *program) override;
    uint32_t Rel32Size(const Rel32Reference &reference) const override { return reference.size; }
};

} // namespace mvpatch
