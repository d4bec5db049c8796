// Declares DisassemblerElf64X64, the disassembler of x86-64 ELF executables and shared libraries.
#pragma once

#include "disassembler_elf.h"

namespace mvpatch {

// x86-64 code addresses its data relative to the instruction, so there are no abs32 references and
// relocation sections stay literal bytes.
class DisassemblerElf64X64 : public DisassemblerElf64
{
public:
    DisassemblerElf64X64(const uint8_t *start, size_t length) : DisassemblerElf64(start, length) {}
    ExecutableType kind() const override { return EXE_ELF_64_X64; }

protected:
    uint16_t ElfMachine() const override { return 62; }
    bool RelToRva(const uint8_t *, uint32_t *) const override { return false; }
    bool ParseRelocationSection(const ElfSection &section, DisassembledProgram *program) override
    {
        return EmitInputBytes(section.offset, section.offset + section.size, program);
    }
    bool ParseRel32RelocsFromSection(const ElfSection &section) override { return ScanX86(section, true); }
};

} // namespace mvpatch
