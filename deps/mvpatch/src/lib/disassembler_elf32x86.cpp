// Defines the x86 parts of 32-bit ELF disassembly: R_386_RELATIVE references and their relocation table.
#include "disassembler_elf32x86.h"

namespace mvpatch {

namespace {

constexpr uint32_t R_386_RELATIVE = 8;
constexpr uint64_t kEntrySize = 8;

uint32_t load32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

bool DisassemblerElf32X86::RelToRva(const uint8_t *entry, uint32_t *rva) const
{
    // Only a relative relocation without symbol names an absolute address to rebase.
    if (load32(entry + 4) != R_386_RELATIVE)
        return false;
    *rva = load32(entry);
    return true;
}

bool DisassemblerElf32X86::ParseRelocationSection(const ElfSection &section, DisassembledProgram *program)
{
    const uint64_t sectionEnd = section.offset + section.size;
    const std::vector<uint32_t> &rvas = abs32_rvas();
    const uint64_t count = RelocationCount(section);
    if (rvas.empty() || count < rvas.size())
        return EmitInputBytes(section.offset, sectionEnd, program);
    // The table is regenerated from the abs32 references only when it is exactly their list.
    ReadStream entries;
    if (!input().View(section.offset, rvas.size() * kEntrySize, &entries))
        return false;
    for (uint32_t rva : rvas) {
        const uint8_t *entry = entries.Take(kEntrySize);
        if (!entry)
            return false;
        if (load32(entry + 4) != R_386_RELATIVE || load32(entry) != rva)
            return EmitInputBytes(section.offset, sectionEnd, program);
    }
    return program->EmitElfRelocTable() &&
           EmitInputBytes(section.offset + rvas.size() * kEntrySize, sectionEnd, program);
}

} // namespace mvpatch
