// Declares DisassembledProgram: an executable as instructions that name labels instead of addresses.
#pragma once

#include "executabletype.h"
#include "labelmap.h"
#include "nothrowarray.h"
#include "patchstatus.h"

#include <boost/noncopyable.hpp>
#include <cstdint>

namespace mvpatch {

// The kinds of instruction; the values are the low four bits of an instruction's first word.
enum class InsnOp : uint32_t {
    SetOrigin = 0,
    PeRelocTable = 1,
    ElfRelocTable = 2,
    Byte = 3,
    Rel32 = 4,
    Abs32 = 5,
    Rel32Arm = 6,
    ElfArmRelocTable = 7,
    Bytes = 8,
};

// 24 bytes: a program holds one per reference and literal run.
struct Insn {
    uint32_t word = 0;  // the kind in bits 0 to 3; a Byte's value in bits 4 to 11; a Rel32Arm's opcode in 16 to 31
    uint32_t value = 0; // SetOrigin: the RVA; Bytes: the run length; Rel32Arm: the instruction size
    Label *label = nullptr;
    const uint8_t *bytes = nullptr; // Bytes and Rel32Arm: into the executable, which must stay mapped

    InsnOp op() const { return static_cast<InsnOp>(word & 0xF); }
    uint8_t byte() const { return static_cast<uint8_t>(word >> 4); }
    uint16_t armOpcode() const { return static_cast<uint16_t>(word >> 16); }
};

// Every Emit and FindOrMake reports allocation failure as false (or null).
class DisassembledProgram : private boost::noncopyable
{
public:
    explicit DisassembledProgram(ExecutableType kind);
    ~DisassembledProgram();

    ExecutableType kind() const { return kind_; }
    uint64_t image_base() const { return imageBase_; }
    void set_image_base(uint64_t base) { imageBase_ = base; }

    [[nodiscard]] bool EmitOrigin(uint32_t rva);
    [[nodiscard]] bool EmitPeRelocTable();
    [[nodiscard]] bool EmitElfRelocTable();
    [[nodiscard]] bool EmitElfArmRelocTable();
    [[nodiscard]] bool EmitByte(uint8_t value);
    [[nodiscard]] bool EmitBytes(const uint8_t *bytes, uint32_t length);
    [[nodiscard]] bool EmitRel32(Label *label);
    [[nodiscard]] bool EmitAbs32(Label *label);
    [[nodiscard]] bool EmitRel32Arm(uint16_t opcode, Label *label, const uint8_t *bytes, uint16_t size);

    // Return the label of rva (made with index -1 and count 0 if new) after adding one to its count.
    Label *FindOrMakeRel32Label(uint32_t rva);
    Label *FindOrMakeAbs32Label(uint32_t rva);

    // Numbers each label map 0, 1, 2, ... in ascending RVA order.
    void DefaultAssignIndexes();

    size_t InsnCount() const { return insnCount_; }
    Insn *InsnAt(size_t i) const
    {
        Insn *slot = this->slot(i);
        return slot->op() == InsnOp::Byte ? &byteInsns_[slot->byte()] : slot;
    }
    // Lets go of the instructions before i, whole blocks of them, for a reader that walks them once:
    // they must not be read again.
    void ReleaseInsnsBefore(size_t i);
    // Replaces instruction i by a Bytes run; used when a label is trimmed away.
    [[nodiscard]] bool ReplaceWithBytes(size_t i, const uint8_t *bytes, uint32_t length);
    LabelMap &rel32_labels() { return rel32Labels_; }
    LabelMap &abs32_labels() { return abs32Labels_; }
    const LabelMap &rel32_labels() const { return rel32Labels_; }
    const LabelMap &abs32_labels() const { return abs32Labels_; }

private:
    Insn *newInsn(InsnOp op);
    [[gnu::noinline]] bool addInsnBlock();
    Insn *slot(size_t i) const { return &blocks_[i / kInsnBlock][i % kInsnBlock]; }
    static Label *findOrMake(LabelMap *map, uint32_t rva);

    static constexpr size_t kInsnBlock = 4096;

    ExecutableType kind_;
    uint64_t imageBase_ = 0;
    // The instructions in order, in fixed blocks: no list of pointers beside them, and a block can
    // be let go of once it has been read. A Byte's slot only marks its place: InsnAt hands out the
    // shared instruction of its value.
    NoThrowArray<Insn *, 16> blocks_;
    size_t insnCount_ = 0;
    bool failed_ = false;
    // The 256 Byte instructions are shared by every use of their value.
    Insn *byteInsns_ = nullptr;
    LabelMap rel32Labels_;
    LabelMap abs32Labels_;
};

// Drops rarely used ARM branch labels (ELF_32_ARM only); other kinds are left as they are.
PatchStatus TrimLabels(DisassembledProgram *program);

} // namespace mvpatch
