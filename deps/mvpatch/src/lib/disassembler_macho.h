// Declares DisassemblerMacho, the disassembler of thin 32- and 64-bit x86 Mach-O images.
#pragma once

#include "disassembler.h"

#include <cstdint>
#include <vector>

namespace mvpatch {

// Addresses are rebased by the smallest segment address once the header is read.
struct MachoSegment {
    uint64_t address = 0;
    uint64_t size = 0;
    uint64_t file_offset = 0;
    uint64_t file_size = 0;
};

struct MachoSection {
    uint64_t address = 0;
    uint64_t size = 0;
    uint64_t file_offset = 0;
};

class DisassemblerMacho : public Disassembler
{
public:
    DisassemblerMacho(const uint8_t *start, size_t length) : Disassembler(start, length) {}
    // MACHO_X86 or MACHO_X64 once the header is read; UNKNOWN before.
    ExecutableType kind() const override { return kind_; }
    bool ParseHeader() override;
    bool Disassemble(DisassembledProgram *program) override;

private:
    bool parseSegment(uint64_t command, uint64_t command_size, bool wide);
    bool rebase();
    bool fileOffsetToRva(uint64_t offset, uint32_t *rva) const;
    bool insideSegment(uint32_t rva) const;
    bool scanSection(const MachoSection &section);
    bool emitSection(const MachoSection &section, DisassembledProgram *program);

    ExecutableType kind_ = EXE_UNKNOWN;
    bool headerPassed_ = false;
    std::vector<MachoSegment> segments_;
    std::vector<MachoSection> code_;
    std::vector<uint32_t> rel32Rvas_;
};

} // namespace mvpatch
