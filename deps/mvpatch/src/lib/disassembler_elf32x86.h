// Declares DisassemblerElf32X86, the disassembler of 32-bit x86 ELF executables and shared libraries.
#pragma once

#include "disassembler_elf.h"

namespace mvpatch {

class DisassemblerElf32X86 : public DisassemblerElf32
{
public:
    DisassemblerElf32X86(const uint8_t *start, size_t length) : DisassemblerElf32(start, length) {}
    ExecutableType kind() const override { return EXE_ELF_32_X86; }

protected:
    uint16_t ElfMachine() const override { return 3; }
    bool RelToRva(const uint8_t *entry, uint32_t *rva) const override;
    bool ParseRelocationSection(const ElfSection &section, DisassembledProgram *program) override;
    bool ParseRel32RelocsFromSection(const ElfSection &section) override { return ScanX86(section, false); }
};

} // namespace mvpatch
