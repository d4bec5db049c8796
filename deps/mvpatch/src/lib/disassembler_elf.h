// Declares the ELF disassembler bases: header checks, address translation, abs32 and rel32 collection, the section
// walk.
#pragma once

#include "disassembler.h"

#include <cstdint>
#include <vector>

namespace mvpatch {

// Section and program headers, widened to 64 bits whatever the file's class.
struct ElfSection {
    uint32_t type = 0;
    uint64_t address = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t entry_size = 0;
};

struct ElfSegment {
    uint32_t type = 0;
    uint64_t offset = 0;
    uint64_t address = 0;
    uint64_t file_size = 0;
    uint64_t memory_size = 0;
};

// A relative reference found in code: where it is, and its target relative to that place.
struct Rel32Reference {
    uint32_t rva = 0;
    uint32_t relative_target = 0;
    uint64_t offset = 0;
    // ARM branches only: the instruction without its displacement, and its size in bytes.
    uint16_t arm_opcode = 0;
    uint16_t size = 4;
};

// The field widths and entry sizes that tell ELF32 from ELF64.
struct ElfLayout {
    size_t minimum_size;
    uint16_t section_header_size;
    uint16_t program_header_size;
    uint16_t relocation_entry_size;
    bool wide;
};

class DisassemblerElf : public Disassembler
{
public:
    bool ParseHeader() override;
    bool Disassemble(DisassembledProgram *program) override;

protected:
    enum SectionType : uint32_t {
        SHT_PROGBITS = 1,
        SHT_NOBITS = 8,
        SHT_REL = 9,
        SHT_INIT_ARRAY = 14,
        SHT_FINI_ARRAY = 15,
    };
    static constexpr uint32_t PT_LOAD = 1;

    DisassemblerElf(const uint8_t *start, size_t length, const ElfLayout &layout);

    virtual uint16_t ElfMachine() const = 0;
    // Converts one relocation entry to the RVA of an abs32 reference; false when it names none.
    virtual bool RelToRva(const uint8_t *entry, uint32_t *rva) const = 0;
    virtual bool ParseRelocationSection(const ElfSection &section, DisassembledProgram *program) = 0;
    // Appends the rel32 references of one program-data section to rel32_.
    virtual bool ParseRel32RelocsFromSection(const ElfSection &section) = 0;
    virtual bool EmitRel32(const Rel32Reference &reference, uint32_t target, DisassembledProgram *program);
    virtual uint32_t Rel32Size(const Rel32Reference &reference) const;

    bool RvaToFileOffset(uint32_t rva, uint64_t *offset) const;
    bool IsValidTargetRva(uint32_t rva) const;
    // Relocation entries of a section: counted by its entry size, read at this class's entry width.
    uint64_t RelocationCount(const ElfSection &section) const;
    // The x86 and x64 displacement scan of one program-data section.
    bool ScanX86(const ElfSection &section, bool x64);

    const ElfLayout &layout() const { return layout_; }
    const std::vector<uint32_t> &abs32_rvas() const { return abs32Rvas_; }

    std::vector<Rel32Reference> rel32_;

private:
    bool readHeaderTables();
    bool sectionsInsideFile() const;
    bool collectAbs32();
    bool collectRel32();
    bool translateReferences();
    bool walkSections(DisassembledProgram *program);
    bool emitProgramData(const ElfSection &section, DisassembledProgram *program);
    bool insideDataOrRelocations(uint64_t offset) const;

    ElfLayout layout_;
    bool headerPassed_ = false;
    uint64_t shoff_ = 0, shnum_ = 0, shentsize_ = 0, phoff_ = 0, phnum_ = 0;
    std::vector<ElfSection> sections_;
    std::vector<ElfSegment> segments_;
    std::vector<uint32_t> abs32Rvas_;
    std::vector<uint64_t> abs32Offsets_;
    size_t abs32Next_ = 0;
    size_t rel32Next_ = 0;
};

class DisassemblerElf32 : public DisassemblerElf
{
protected:
    DisassemblerElf32(const uint8_t *start, size_t length);
};

class DisassemblerElf64 : public DisassemblerElf
{
protected:
    DisassemblerElf64(const uint8_t *start, size_t length);
};

} // namespace mvpatch
