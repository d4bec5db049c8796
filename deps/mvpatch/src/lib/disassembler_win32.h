// Declares the PE disassemblers DisassemblerWin32X86 and DisassemblerWin32X64.
#pragma once

#include "disassembler.h"

#include <cstdint>
#include <vector>

namespace mvpatch {

struct PeSection {
    bool text = false; // named ".text"
    uint32_t virtual_size = 0;
    uint32_t virtual_address = 0;
    uint32_t raw_size = 0;
    uint32_t raw_offset = 0;
};

struct PeDirectory {
    uint32_t rva = 0;
    uint32_t size = 0;
};

// What the two PE classes share: header checks, address mapping, base relocations, the code scan and
// the file walk. The classes differ in the optional header they accept and in their x64 forms.
class DisassemblerWin32 : public Disassembler
{
public:
    bool ParseHeader() override;
    bool Disassemble(DisassembledProgram *program) override;

    // No offset for an RVA outside the sections' raw data.
    bool RvaToFileOffset(uint32_t rva, uint64_t *offset) const;
    // 0 for an offset outside every section.
    uint32_t FileOffsetToRva(uint64_t offset) const;

protected:
    DisassemblerWin32(const uint8_t *start, size_t length, bool x64) : Disassembler(start, length), x64_(x64) {}

private:
    bool readDataDirectories(uint64_t optional, uint32_t directories_at, uint16_t optional_size);
    bool readSections(uint64_t table, uint32_t count);
    // The section with raw data that starts first at or after cursor, searching fileOrder_ from
    // *index on (cursors only grow); null when none.
    const PeSection *nextInFileOrder(uint64_t cursor, size_t *index) const;
    bool sectionsInsideFile() const;
    bool collectAbs32();
    bool collectRel32();
    bool scanText(const PeSection &section);
    bool emitRegion(const PeSection &section, DisassembledProgram *program);

    bool x64_;
    bool headerPassed_ = false;
    bool pe32Plus_ = false;
    bool relocationsEmitted_ = false;
    uint64_t imageBase_ = 0;
    uint32_t sizeOfImage_ = 0;
    PeDirectory baseRelocations_;
    std::vector<PeSection> sections_;
    // The sections with raw data by raw offset, in table order on ties.
    std::vector<const PeSection *> fileOrder_;
    std::vector<uint32_t> abs32Rvas_;
    std::vector<uint32_t> rel32Rvas_;
};

class DisassemblerWin32X86 : public DisassemblerWin32
{
public:
    DisassemblerWin32X86(const uint8_t *start, size_t length) : DisassemblerWin32(start, length, false) {}
    ExecutableType kind() const override { return EXE_WIN_32_X86; }
};

class DisassemblerWin32X64 : public DisassemblerWin32
{
public:
    DisassemblerWin32X64(const uint8_t *start, size_t length) : DisassemblerWin32(start, length, true) {}
    ExecutableType kind() const override { return EXE_WIN_32_X64; }
};

} // namespace mvpatch
