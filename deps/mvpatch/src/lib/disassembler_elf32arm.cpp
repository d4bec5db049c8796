// Defines ARM ELF disassembly: the branch scan over ARM and Thumb code, branch compression, and the
// R_ARM_RELATIVE table.
#include "disassembler_elf32arm.h"

namespace mvpatch {

namespace {

// Matched against the whole info word, so an entry counts only when its symbol index is zero.
constexpr uint32_t R_ARM_RELATIVE = 23;
constexpr uint64_t kEntrySize = 8;
// Number of ArmForm values; the branch scan also uses it to mean that no form matched.
constexpr uint32_t kForms = 5;

uint32_t load16(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}

uint32_t load32(const uint8_t *p)
{
    return load16(p) | load16(p + 2) << 16;
}

uint32_t bit(uint32_t value, unsigned n)
{
    return (value >> n) & 1;
}

// Sign-extends the low width bits of value.
uint32_t signExtend(uint32_t value, unsigned width)
{
    // For width 9 and value 0x1FE: sign is 0x100, 0x1FE ^ 0x100 = 0xFE, and 0xFE - 0x100 =
    // 0xFFFFFFFE, that is -2.
    const uint32_t sign = uint32_t(1) << (width - 1);
    value &= (sign << 1) - 1;
    return (value ^ sign) - sign;
}

} // namespace

uint16_t DisassemblerElf32ARM::FormSize(uint32_t form)
{
    static const uint16_t kSizes[kForms] = {2, 2, 4, 4, 4};
    return form < kForms ? kSizes[form] : 0xFFFF;
}

// The opcode holds form + 1 in bits 12 to 15 and the instruction bits outside the offset below
// them. Example: Thumb conditional 0xD0FE gives opcode 0x10D0 and offset signExtend(0x1FC, 9) =
// -4, so the relative target is -4 + 4 = 0, the branch's own address.
bool DisassemblerElf32ARM::Compress(uint32_t form, uint32_t value, uint32_t rva, uint16_t *opcode,
                                    uint32_t *relative_target)
{
    uint32_t field;
    // Thumb reads the PC as the instruction address plus 4; ARM, below, reads it as the address
    // plus 8.
    uint32_t adjust = 4;
    uint32_t op;
    switch (form) {
    case ARM_THUMB_BCOND:
        op = 0x1000 | ((value >> 8) & 0xFF);
        field = signExtend((value & 0xFF) << 1, 9);
        break;
    case ARM_THUMB_B:
        op = 0x2000 | ((value >> 11) & 0x1F);
        field = signExtend((value & 0x7FF) << 1, 12);
        break;
    case ARM_B:
        op = 0x3000 | (value >> 24);
        field = signExtend((value & 0xFFFFFF) << 2, 26);
        adjust = 8;
        break;
    case ARM_THUMB2_BL: {
        // value has the first halfword in bits 16 to 31; I1 and I2 are NOT(J XOR S), taken from J1
        // in bit 13 and J2 in bit 11.
        const uint32_t s = bit(value, 26);
        const uint32_t i1 = ~(bit(value, 13) ^ s) & 1;
        const uint32_t i2 = ~(bit(value, 11) ^ s) & 1;
        field = signExtend(s << 24 | i1 << 23 | i2 << 22 | ((value >> 16) & 0x3FF) << 12 | (value & 0x7FF) << 1, 25);
        // A branch with link and exchange from a halfword that is not word aligned lands on the
        // aligned address below its nominal target.
        if (bit(value, 14) && !bit(value, 12) && (rva & 3) != 0)
            adjust = 2;
        // Bits 8 to 11 keep the adjustment, 4 or 2, so Decompress removes the same amount.
        op = 0x4000 | adjust << 8 | ((value >> 27) & 0x1F) << 3 | bit(value, 15) << 2 | bit(value, 14) << 1 |
             bit(value, 12);
        break;
    }
    case ARM_THUMB2_BCOND:
        // J1 goes above J2 here, unlike in the instruction set's own order; the format depends on it.
        field = signExtend(bit(value, 26) << 20 | bit(value, 13) << 19 | bit(value, 11) << 18 |
                               ((value >> 16) & 0x3F) << 12 | (value & 0x7FF) << 1,
                           21);
        // Only the condition is kept; Decompress puts back the fixed bits 0xF0008000.
        op = 0x5000 | ((value >> 22) & 0xF);
        break;
    default: return false;
    }
    *opcode = static_cast<uint16_t>(op);
    *relative_target = field + adjust;
    return true;
}

// Inverse of Compress for the given form; the form nibble of the opcode is not read.
bool DisassemblerElf32ARM::Decompress(uint32_t form, uint16_t opcode, uint32_t displacement, uint32_t *value)
{
    const uint32_t op = opcode;
    switch (form) {
    // From the Compress example: opcode 0x10D0 and displacement 0 give ((0 - 4) >> 1) & 0xFF =
    // 0xFE, so value 0xD0FE.
    case ARM_THUMB_BCOND: *value = (op & 0xFF) << 8 | (((displacement - 4) >> 1) & 0xFF); return true;
    case ARM_THUMB_B: *value = (op & 0x1F) << 11 | (((displacement - 4) >> 1) & 0x7FF); return true;
    case ARM_B: *value = (op & 0xFF) << 24 | (((displacement - 8) >> 2) & 0xFFFFFF); return true;
    case ARM_THUMB2_BL: {
        // Bits 8 to 11 of the opcode hold the adjustment Compress added, 4 or 2.
        const uint32_t o = displacement - ((op >> 8) & 0xF);
        const uint32_t s = bit(o, 24);
        const uint32_t j1 = ~(bit(o, 23) ^ s) & 1;
        const uint32_t j2 = ~(bit(o, 22) ^ s) & 1;
        *value = (op & 0xF8) << 24 | s << 26 | ((o >> 12) & 0x3FF) << 16 | bit(op, 2) << 15 | bit(op, 1) << 14 |
                 j1 << 13 | bit(op, 0) << 12 | j2 << 11 | ((o >> 1) & 0x7FF);
        return true;
    }
    case ARM_THUMB2_BCOND: {
        const uint32_t o = displacement - 4;
        *value = 0xF0008000 | (op & 0xF) << 22 | bit(o, 20) << 26 | bit(o, 19) << 13 | bit(o, 18) << 11 |
                 ((o >> 12) & 0x3F) << 16 | ((o >> 1) & 0x7FF);
        return true;
    }
    default: return false;
    }
}

bool DisassemblerElf32ARM::RelToRva(const uint8_t *entry, uint32_t *rva) const
{
    // Only an info word of exactly R_ARM_RELATIVE yields an RVA, which is the entry's offset word.
    if (load32(entry + 4) != R_ARM_RELATIVE)
        return false;
    *rva = load32(entry);
    return true;
}

// Walks the section a halfword at a time, trying a 16-bit Thumb branch, then a Thumb-2 branch,
// then an ARM branch at word-aligned positions. A branch whose target passes IsValidTargetRva is
// recorded and skipped whole.
bool DisassemblerElf32ARM::ParseRel32RelocsFromSection(const ElfSection &section)
{
    ReadStream view;
    if (!input().View(section.offset, section.size, &view))
        return false;
    const uint8_t *bytes = view.Take(view.Remaining());
    const uint64_t end = section.size;
    // ARM instructions sit on word boundaries; after an odd number of halfwords only Thumb is possible.
    bool aligned = true;
    uint64_t p = 0;
    try {
        while (p < end) {
            const uint64_t left = end - p;
            uint32_t form = kForms;
            uint32_t value = 0;
            if (left >= 3) {
                const uint32_t half = load16(bytes + p);
                if ((half >> 12) == 0xD)
                    form = ARM_THUMB_BCOND;
                else if ((half >> 11) == 0x1C)
                    form = ARM_THUMB_B;
                value = half;
            }
            if (form == kForms && left >= 5) {
                // The first halfword goes in the top 16 bits, which is the layout Compress
                // expects.
                const uint32_t wide = load16(bytes + p) << 16 | load16(bytes + p + 2);
                // Thumb-2 branch family; if either bit 12 or bit 14 is set, this is the link or
                // wide form, and if neither is set, the conditional one.
                if ((wide & 0xF8008000) == 0xF0008000) {
                    form = (wide & 0x5000) != 0 ? ARM_THUMB2_BL : ARM_THUMB2_BCOND;
                    value = wide;
                } else if (aligned && ((load32(bytes + p) >> 25) & 7) == 5) {
                    form = ARM_B;
                    value = load32(bytes + p);
                }
            }
            if (form != kForms) {
                Rel32Reference reference;
                reference.rva = static_cast<uint32_t>(section.address + p);
                reference.size = FormSize(form);
                if (!Compress(form, value, reference.rva, &reference.arm_opcode, &reference.relative_target))
                    return false;
                // A rejected match costs only a halfword, so its bytes may still start another
                // instruction.
                if (IsValidTargetRva(reference.rva + reference.relative_target)) {
                    rel32_.push_back(reference);
                    p += reference.size;
                    aligned = true;
                    continue;
                }
            }
            // Two bytes flip between word and halfword boundaries.
            p += 2;
            aligned = !aligned;
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

bool DisassemblerElf32ARM::EmitRel32(const Rel32Reference &reference, uint32_t target, DisassembledProgram *program)
{
    ReadStream instruction;
    if (!input().View(reference.offset, reference.size, &instruction))
        return false;
    return program->EmitRel32Arm(reference.arm_opcode, program->FindOrMakeRel32Label(target),
                                 instruction.Take(reference.size), reference.size);
}

// From the first entry whose offset equals the first abs32 RVA, the entries must be R_ARM_RELATIVE
// for every abs32 RVA in order. If they are, they become one table marker and the rest stays
// literal bytes.
bool DisassemblerElf32ARM::ParseRelocationSection(const ElfSection &section, DisassembledProgram *program)
{
    const uint64_t sectionEnd = section.offset + section.size;
    const std::vector<uint32_t> &rvas = abs32_rvas();
    if (rvas.empty())
        return EmitInputBytes(section.offset, sectionEnd, program);
    const uint64_t count = RelocationCount(section);
    ReadStream view;
    if (!input().View(section.offset, count * kEntrySize, &view))
        return false;
    const uint8_t *entries = view.Take(view.Remaining());
    // Entries before the first abs32 reference stay bytes; only entries inside the section count.
    uint64_t next = 0;
    // This search compares only the offset word; types are checked below.
    while (next < count && load32(entries + next * kEntrySize) != rvas.front())
        ++next;
    if (!EmitInputBytes(section.offset, section.offset + next * kEntrySize, program))
        return false;
    // With more RVAs than entries no match is possible, and the rest is emitted from next
    // unchanged.
    if (rvas.size() <= count) {
        bool matched = true;
        for (uint32_t rva : rvas) {
            if (next >= count) {
                matched = false;
                break;
            }
            const uint8_t *entry = entries + next++ * kEntrySize;
            if (load32(entry + 4) != R_ARM_RELATIVE || load32(entry) != rva) {
                // The entries compared so far are left out; the final difference restores them.
                matched = false;
                break;
            }
        }
        if (matched && !program->EmitElfArmRelocTable())
            return false;
    }
    // After a match, next is just past the last matched entry.
    return EmitInputBytes(section.offset + next * kEntrySize, sectionEnd, program);
}

} // namespace mvpatch
