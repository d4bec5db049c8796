// Defines DisassembledProgram's instruction list, label maps and TrimLabels.
#include "disassembledprogram.h"

#include "log.h"

#include <cstdlib>
#include <malloc.h>
#include <new>
#include <string>

namespace mvpatch {

namespace {

constexpr int32_t kTrimThreshold = 5;

} // namespace

DisassembledProgram::DisassembledProgram(ExecutableType kind) : kind_(kind) {}

DisassembledProgram::~DisassembledProgram()
{
    for (Insn *block : blocks_)
        std::free(block);
    std::free(byteInsns_);
}

// Starts a block for the next instructions; false once memory ran out, then and ever after.
// Apart, so that the append of every other instruction stays a call without a frame.
bool DisassembledProgram::addInsnBlock()
{
    if (failed_)
        return false;
    Insn *block = static_cast<Insn *>(std::malloc(kInsnBlock * sizeof(Insn)));
    if (!block || !blocks_.push_back(block)) {
        std::free(block);
        failed_ = true;
        return false;
    }
    return true;
}

// Appends an instruction of kind op; null once memory ran out, after which every append fails
// (a failure leaves the count at a block's start, so the block is asked for again).
Insn *DisassembledProgram::newInsn(InsnOp op)
{
    if (insnCount_ % kInsnBlock == 0 && !addInsnBlock())
        return nullptr;
    Insn *insn = new (&blocks_.back()[insnCount_++ % kInsnBlock]) Insn();
    insn->word = static_cast<uint32_t>(op);
    return insn;
}

void DisassembledProgram::ReleaseInsnsBefore(size_t i)
{
    bool freed = false;
    for (size_t block = 0; block < i / kInsnBlock; ++block) {
        freed |= blocks_[block] != nullptr;
        std::free(blocks_[block]);
        blocks_[block] = nullptr;
    }
    // The blocks lie among whatever was allocated while they were made; only a trim gives their
    // pages back. A program of fewer instructions than a release step frees none, and a trim
    // there would only cost its page-table work once per small patch.
    if (freed)
        ::malloc_trim(0);
}

bool DisassembledProgram::EmitOrigin(uint32_t rva)
{
    Insn *insn = newInsn(InsnOp::SetOrigin);
    if (insn)
        insn->value = rva;
    return insn != nullptr;
}

bool DisassembledProgram::EmitPeRelocTable()
{
    return newInsn(InsnOp::PeRelocTable) != nullptr;
}

bool DisassembledProgram::EmitElfRelocTable()
{
    return newInsn(InsnOp::ElfRelocTable) != nullptr;
}

bool DisassembledProgram::EmitElfArmRelocTable()
{
    return newInsn(InsnOp::ElfArmRelocTable) != nullptr;
}

bool DisassembledProgram::EmitByte(uint8_t value)
{
    if (!byteInsns_) {
        byteInsns_ = static_cast<Insn *>(std::malloc(256 * sizeof(Insn)));
        if (!byteInsns_)
            return false;
        for (uint32_t v = 0; v < 256; ++v) {
            new (&byteInsns_[v]) Insn();
            byteInsns_[v].word = static_cast<uint32_t>(InsnOp::Byte) | (v << 4);
        }
    }
    Insn *insn = newInsn(InsnOp::Byte);
    if (insn)
        insn->word |= static_cast<uint32_t>(value) << 4;
    return insn != nullptr;
}

bool DisassembledProgram::EmitBytes(const uint8_t *bytes, uint32_t length)
{
    Insn *insn = newInsn(InsnOp::Bytes);
    if (insn) {
        insn->bytes = bytes;
        insn->value = length;
    }
    return insn != nullptr;
}

bool DisassembledProgram::EmitRel32(Label *label)
{
    Insn *insn = label ? newInsn(InsnOp::Rel32) : nullptr;
    if (insn)
        insn->label = label;
    return insn != nullptr;
}

bool DisassembledProgram::EmitAbs32(Label *label)
{
    Insn *insn = label ? newInsn(InsnOp::Abs32) : nullptr;
    if (insn)
        insn->label = label;
    return insn != nullptr;
}

bool DisassembledProgram::EmitRel32Arm(uint16_t opcode, Label *label, const uint8_t *bytes, uint16_t size)
{
    Insn *insn = label ? newInsn(InsnOp::Rel32Arm) : nullptr;
    if (insn) {
        insn->word |= static_cast<uint32_t>(opcode) << 16;
        insn->label = label;
        insn->bytes = bytes;
        insn->value = size;
    }
    return insn != nullptr;
}

bool DisassembledProgram::ReplaceWithBytes(size_t i, const uint8_t *bytes, uint32_t length)
{
    Insn *insn = slot(i);
    *insn = Insn();
    insn->word = static_cast<uint32_t>(InsnOp::Bytes);
    insn->bytes = bytes;
    insn->value = length;
    return true;
}

Label *DisassembledProgram::findOrMake(LabelMap *map, uint32_t rva)
{
    Label *label = map->FindOrMake(rva);
    if (label) {
        label->rva = rva;
        ++label->count;
    }
    return label;
}

Label *DisassembledProgram::FindOrMakeRel32Label(uint32_t rva)
{
    return findOrMake(&rel32Labels_, rva);
}

Label *DisassembledProgram::FindOrMakeAbs32Label(uint32_t rva)
{
    return findOrMake(&abs32Labels_, rva);
}

void DisassembledProgram::DefaultAssignIndexes()
{
    for (LabelMap *map : {&rel32Labels_, &abs32Labels_}) {
        int32_t index = 0;
        for (auto &entry : *map) {
            if (entry.second.index != -1)
                Log("REACHED UNREACHABLE", LogLevel_ERROR);
            entry.second.index = index++;
        }
    }
}

PatchStatus TrimLabels(DisassembledProgram *program)
{
    if (program->kind() != EXE_ELF_32_ARM)
        return PATCH_OK;
    Log("TrimLabels: threshold " + std::to_string(kTrimThreshold), LogLevel_DEBUG);
    // Instructions first: they still point at the labels that are about to be freed.
    for (size_t i = 0; i < program->InsnCount(); ++i) {
        const Insn *insn = program->InsnAt(i);
        if (insn->op() != InsnOp::Rel32Arm || insn->label->count > kTrimThreshold)
            continue;
        if (insn->value == 0 || !program->ReplaceWithBytes(i, insn->bytes, insn->value))
            return PATCH_TRIM_FAILED;
    }
    program->rel32_labels().EraseIf([](const LabelMap::Entry &entry) { return entry.second.count <= kTrimThreshold; });
    return PATCH_OK;
}

} // namespace mvpatch
