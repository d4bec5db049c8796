// Defines encoding a disassembled program, its serialised form, and assembling it back into bytes.
#include "encodedprogram.h"

#include "disassembler.h"
#include "disassembler_elf32arm.h"
#include "log.h"

#include <algorithm>
#include <memory>
#include <new>

namespace mvpatch {

namespace {

constexpr uint32_t kUnassigned = 0xFFFFFFFF;
constexpr uint32_t kFirstArmOp = 0x1000;
constexpr uint32_t kLastArmOp = 0x5FFF;
constexpr uint32_t kElfRelocX86 = 8;
constexpr uint32_t kElfRelocArm = 23;
constexpr uint32_t kPeRelocHighLow = 3;
constexpr uint32_t kPeRelocDir64 = 10;
constexpr size_t kProgramStreams = 9;

bool fillLabelRvas(const LabelMap &labels, U32Array *rvas)
{
    for (const auto &entry : labels) {
        const Label &label = entry.second;
        if (label.index < 0)
            continue;
        const size_t index = static_cast<size_t>(label.index);
        if (index >= rvas->size() && !rvas->resize(index + 1, kUnassigned))
            return false;
        (*rvas)[index] = label.rva;
    }
    // A label that was trimmed away leaves a hole; repeating the previous RVA keeps the deltas small.
    uint32_t previous = 0;
    for (uint32_t &rva : *rvas) {
        if (rva == kUnassigned)
            rva = previous;
        previous = rva;
    }
    return true;
}

// Adjacent literal bytes always merge into one copy run; a lone byte costs no copy count.
bool addCopy(EncodedProgram *encoded, WriteStream *copy_bytes, const uint8_t *bytes, uint32_t count)
{
    if (!encoded->ops.empty() && encoded->ops.back() == EncCopy1) {
        encoded->ops.back() = EncCopy;
        if (!encoded->copy_counts.push_back(1))
            return false;
    }
    if (!encoded->ops.empty() && encoded->ops.back() == EncCopy) {
        encoded->copy_counts.back() += count;
    } else if (count == 1) {
        if (!encoded->ops.push_back(EncCopy1))
            return false;
    } else if (!encoded->ops.push_back(EncCopy) || !encoded->copy_counts.push_back(count)) {
        return false;
    }
    return copy_bytes->Write(bytes, count);
}

bool encodeInsn(const DisassembledProgram &program, const Insn &insn, EncodedProgram *encoded, WriteStream *copy_bytes)
{
    switch (insn.op()) {
    case InsnOp::SetOrigin: return encoded->ops.push_back(EncOrigin) && encoded->origins.push_back(insn.value);
    case InsnOp::PeRelocTable:
        return encoded->ops.push_back(program.kind() == EXE_WIN_32_X86 ? EncPeRelocs : EncPe64Relocs);
    case InsnOp::ElfRelocTable: return encoded->ops.push_back(EncElfRelocs);
    case InsnOp::ElfArmRelocTable: return encoded->ops.push_back(EncElfArmRelocs);
    case InsnOp::Rel32:
        return encoded->ops.push_back(EncRel32) &&
               encoded->rel32_ix.push_back(static_cast<uint32_t>(insn.label->index));
    case InsnOp::Abs32:
        return encoded->ops.push_back(EncAbs32) &&
               encoded->abs32_ix.push_back(static_cast<uint32_t>(insn.label->index));
    case InsnOp::Rel32Arm:
        return encoded->ops.push_back(insn.armOpcode()) &&
               encoded->rel32_ix.push_back(static_cast<uint32_t>(insn.label->index));
    case InsnOp::Byte: {
        const uint8_t value = insn.byte();
        return addCopy(encoded, copy_bytes, &value, 1);
    }
    case InsnOp::Bytes: return addCopy(encoded, copy_bytes, insn.bytes, insn.value);
    }
    Log("REACHED UNREACHABLE", LogLevel_ERROR);
    Log("Unknown Insn OP kind", LogLevel_ERROR);
    return true;
}

bool writeArray(WriteStream *stream, const U32Array &values)
{
    bool ok = stream->WriteSizeVarint32(values.size());
    for (uint32_t v : values)
        ok = ok && stream->WriteVarint32(v);
    return ok;
}

bool writeDeltas(WriteStream *stream, const U32Array &values)
{
    bool ok = stream->WriteSizeVarint32(values.size());
    uint32_t previous = 0;
    for (uint32_t v : values) {
        ok = ok && stream->WriteVarint32(v - previous);
        previous = v;
    }
    return ok;
}

// Every value takes at least one byte, so a count beyond the bytes left is a lie and is refused
// before anything is reserved for it.
bool readArray(ReadStream *stream, U32Array *values, bool deltas)
{
    uint32_t count;
    if (!stream->ReadVarint32(&count) || count > stream->Remaining() || !values->reserve(count))
        return false;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t v;
        if (!stream->ReadVarint32(&v))
            return false;
        sum = deltas ? sum + v : v;
        if (!values->push_back(sum))
            return false;
    }
    return true;
}

// With copy_view the literal bytes stay where the set holds them and copy_view points at them;
// without, they are copied into encoded.
bool readProgram(ReadStreamSet *set, EncodedProgram *encoded, ReadStream *copy_view)
{
    if (set->count() < kProgramStreams)
        return false;
    uint32_t base;
    if (!set->stream(0)->ReadVarint32(&base))
        return false;
    encoded->image_base = base;
    if (!readArray(set->stream(0), &encoded->origins, false) ||
        !readArray(set->stream(5), &encoded->abs32_rvas, true) ||
        !readArray(set->stream(6), &encoded->rel32_rvas, true) || !readArray(set->stream(1), &encoded->ops, false) ||
        !readArray(set->stream(7), &encoded->copy_counts, false))
        return false;
    ReadStream *copyStream = set->stream(2);
    uint32_t copyLength;
    if (!copyStream->ReadVarint32(&copyLength))
        return false;
    const uint8_t *copyBytes = copyStream->Take(copyLength);
    if (!copyBytes)
        return false;
    if (copy_view)
        copy_view->Init(copyBytes, copyLength);
    else if (!encoded->copy_bytes.Reserve(copyLength) || !encoded->copy_bytes.Write(copyBytes, copyLength))
        return false;
    if (!readArray(set->stream(3), &encoded->abs32_ix, false) || !readArray(set->stream(4), &encoded->rel32_ix, false))
        return false;
    for (size_t i = 0; i < kProgramStreams; ++i) {
        if (!set->stream(i)->Empty())
            return false;
    }
    return true;
}

bool writeLittleEndian32(WriteStream *out, uint32_t value)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return out->Write(bytes, 4);
}

bool writeLittleEndian16(WriteStream *out, uint16_t value)
{
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    return out->Write(bytes, 2);
}

bool writePeRelocations(WriteStream *out, const U32Array &rvas, uint32_t type)
{
    size_t i = 0;
    while (i < rvas.size()) {
        const uint32_t page = rvas[i] & ~0xFFFu;
        size_t end = i;
        while (end < rvas.size() && (rvas[end] & ~0xFFFu) == page)
            ++end;
        const size_t entries = end - i;
        const size_t padded = entries + (entries & 1);
        if (!writeLittleEndian32(out, page) || !writeLittleEndian32(out, static_cast<uint32_t>(8 + 2 * padded)))
            return false;
        for (; i < end; ++i) {
            if (!writeLittleEndian16(out, static_cast<uint16_t>(type << 12 | (rvas[i] & 0xFFF))))
                return false;
        }
        if (padded != entries && !writeLittleEndian16(out, 0))
            return false;
    }
    return true;
}

bool writeElfRelocations(WriteStream *out, const U32Array &rvas, uint32_t type)
{
    for (uint32_t rva : rvas) {
        if (!writeLittleEndian32(out, rva) || !writeLittleEndian32(out, type))
            return false;
    }
    return true;
}

class Assembler
{
public:
    Assembler(const EncodedProgram &encoded, const ReadStream &copy_bytes, WriteStream *target)
        : p_(encoded), copyBytes_(copy_bytes.Start()), copyLength_(copy_bytes.Length()), target_(target)
    {
    }
    bool run();

private:
    bool step(uint32_t op);
    bool next(const U32Array &values, size_t *cursor, uint32_t *value)
    {
        if (*cursor >= values.size())
            return false;
        *value = values[(*cursor)++];
        return true;
    }

    const EncodedProgram &p_;
    const uint8_t *copyBytes_;
    size_t copyLength_;
    WriteStream *target_;
    WriteStream diverted_;
    WriteStream *out_ = nullptr;
    U32Array abs32Relocations_;
    uint32_t rva_ = 0;
    size_t origin_ = 0, copyCount_ = 0, copyByte_ = 0, abs32_ = 0, rel32_ = 0;
    uint32_t peType_ = 0, elfType_ = 0;
};

bool Assembler::step(uint32_t op)
{
    uint32_t value;
    switch (op) {
    case EncOrigin:
        if (!next(p_.origins, &origin_, &value))
            return false;
        rva_ = value;
        return true;
    case EncCopy: {
        if (!next(p_.copy_counts, &copyCount_, &value) || value > copyLength_ - copyByte_)
            return false;
        const uint8_t *bytes = copyBytes_ + copyByte_;
        copyByte_ += value;
        rva_ += value;
        return out_->Write(bytes, value);
    }
    case EncCopy1:
        if (copyByte_ >= copyLength_)
            return false;
        rva_ += 1;
        return out_->Write(copyBytes_ + copyByte_++, 1);
    case EncRel32:
        if (!next(p_.rel32_ix, &rel32_, &value) || value >= p_.rel32_rvas.size())
            return false;
        value = p_.rel32_rvas[value] - (rva_ + 4);
        rva_ += 4;
        return writeLittleEndian32(out_, value);
    case EncAbs32:
        if (!next(p_.abs32_ix, &abs32_, &value) || value >= p_.abs32_rvas.size())
            return false;
        if (!abs32Relocations_.push_back(rva_))
            return false;
        value = p_.abs32_rvas[value] + static_cast<uint32_t>(p_.image_base);
        rva_ += 4;
        return writeLittleEndian32(out_, value);
    case EncPeRelocs:
    case EncPe64Relocs:
        // No valid packer writes two tables, nor a PE and an ELF table in one program.
        if (peType_ != 0 || elfType_ != 0)
            return false;
        peType_ = op == EncPeRelocs ? kPeRelocHighLow : kPeRelocDir64;
        out_ = &diverted_;
        return true;
    case EncElfRelocs:
    case EncElfArmRelocs:
        if (peType_ != 0 || elfType_ != 0)
            return false;
        elfType_ = op == EncElfRelocs ? kElfRelocX86 : kElfRelocArm;
        out_ = &diverted_;
        return true;
    default: {
        if (op < kFirstArmOp || op > kLastArmOp || !next(p_.rel32_ix, &rel32_, &value) || value >= p_.rel32_rvas.size())
            return false;
        const uint32_t form = (op >> 12) - 1;
        uint32_t instruction;
        if (!DisassemblerElf32ARM::Decompress(form, static_cast<uint16_t>(op), p_.rel32_rvas[value] - rva_,
                                              &instruction))
            return false;
        if (DisassemblerElf32ARM::FormSize(form) == 2) {
            rva_ += 2;
            return writeLittleEndian16(out_, static_cast<uint16_t>(instruction));
        }
        rva_ += 4;
        // A Thumb-2 instruction is two halfwords, the high one first.
        if (form == ARM_B)
            return writeLittleEndian32(out_, instruction);
        return writeLittleEndian16(out_, static_cast<uint16_t>(instruction >> 16)) &&
               writeLittleEndian16(out_, static_cast<uint16_t>(instruction));
    }
    }
}

bool Assembler::run()
{
    out_ = target_;
    for (uint32_t op : p_.ops) {
        if (!step(op))
            return false;
    }
    if (copyCount_ != p_.copy_counts.size() || copyByte_ != copyLength_ || abs32_ != p_.abs32_ix.size() ||
        rel32_ != p_.rel32_ix.size())
        return false;
    if (peType_ == 0 && elfType_ == 0)
        return true;
    std::sort(abs32Relocations_.begin(), abs32Relocations_.end());
    const bool table = peType_ != 0 ? writePeRelocations(target_, abs32Relocations_, peType_)
                                    : writeElfRelocations(target_, abs32Relocations_, elfType_);
    return table && target_->Append(&diverted_);
}

struct InsnCounts {
    size_t origins = 0, rel32 = 0, abs32 = 0, runs = 0;
    size_t literal = 0;
};

InsnCounts countInsns(const DisassembledProgram &program)
{
    InsnCounts counts;
    for (size_t i = 0; i < program.InsnCount(); ++i) {
        const Insn &insn = *program.InsnAt(i);
        switch (insn.op()) {
        case InsnOp::SetOrigin: ++counts.origins; break;
        case InsnOp::Rel32:
        case InsnOp::Rel32Arm: ++counts.rel32; break;
        case InsnOp::Abs32: ++counts.abs32; break;
        case InsnOp::Byte:
            ++counts.literal;
            ++counts.runs;
            break;
        case InsnOp::Bytes:
            counts.literal += insn.value;
            ++counts.runs;
            break;
        default: break;
        }
    }
    return counts;
}

// Sizes the arrays up front, so that none is copied while it grows.
bool reserveFor(const DisassembledProgram &program, const InsnCounts &counts, EncodedProgram *encoded,
                WriteStream *copy_bytes)
{
    return encoded->ops.reserve(program.InsnCount()) && encoded->origins.reserve(counts.origins) &&
           encoded->rel32_ix.reserve(counts.rel32) && encoded->abs32_ix.reserve(counts.abs32) &&
           encoded->copy_counts.reserve(counts.runs) && encoded->rel32_rvas.reserve(program.rel32_labels().size()) &&
           encoded->abs32_rvas.reserve(program.abs32_labels().size()) && copy_bytes->Reserve(counts.literal);
}

// Encodes with the literal bytes going to copy_bytes.
PatchStatus encode(const DisassembledProgram &program, const InsnCounts &counts, EncodedProgram *encoded,
                   WriteStream *copy_bytes)
{
    encoded->image_base = program.image_base();
    if (!reserveFor(program, counts, encoded, copy_bytes) ||
        !fillLabelRvas(program.abs32_labels(), &encoded->abs32_rvas) ||
        !fillLabelRvas(program.rel32_labels(), &encoded->rel32_rvas))
        return PATCH_GENERAL_ERROR;
    for (size_t i = 0; i < program.InsnCount(); ++i) {
        if (!encodeInsn(program, *program.InsnAt(i), encoded, copy_bytes))
            return PATCH_GENERAL_ERROR;
    }
    return PATCH_OK;
}

// Writes every stream but the literal bytes' (stream 2).
bool writeArrays(const EncodedProgram &encoded, WriteStreamSet *set)
{
    // Every part is attempted even after one failed; the result says whether all succeeded.
    bool ok = set->stream(0)->WriteVarint32(static_cast<uint32_t>(encoded.image_base));
    ok = writeArray(set->stream(0), encoded.origins) && ok;
    WriteStream *opsStream = set->stream(1);
    ok = opsStream->Reserve(encoded.ops.size() + 5) && ok;
    ok = writeArray(opsStream, encoded.ops) && ok;
    ok = writeArray(set->stream(3), encoded.abs32_ix) && ok;
    ok = writeArray(set->stream(4), encoded.rel32_ix) && ok;
    ok = writeDeltas(set->stream(5), encoded.abs32_rvas) && ok;
    ok = writeDeltas(set->stream(6), encoded.rel32_rvas) && ok;
    ok = writeArray(set->stream(7), encoded.copy_counts) && ok;
    return ok;
}

} // namespace

void EncodedProgram::Clear()
{
    image_base = 0;
    for (U32Array *array : {&abs32_rvas, &rel32_rvas, &ops, &origins, &copy_counts, &abs32_ix, &rel32_ix})
        array->clear();
    copy_bytes.Retire();
}

PatchStatus Encode(const DisassembledProgram &program, EncodedProgram *encoded)
{
    return encode(program, countInsns(program), encoded, &encoded->copy_bytes);
}

PatchStatus WriteEncodedProgram(const EncodedProgram &encoded, WriteStreamSet *set)
{
    if (set->count() < kProgramStreams)
        return PATCH_STREAM_ERROR;
    WriteStream *copyStream = set->stream(2);
    bool ok = copyStream->WriteSizeVarint32(encoded.copy_bytes.Length());
    ok = copyStream->Write(encoded.copy_bytes.Buffer(), encoded.copy_bytes.Length()) && ok;
    ok = writeArrays(encoded, set) && ok;
    return ok ? PATCH_OK : PATCH_STREAM_ERROR;
}

PatchStatus ReadEncodedProgram(ReadStreamSet *set, EncodedProgram *encoded)
{
    if (readProgram(set, encoded, nullptr))
        return PATCH_OK;
    encoded->Clear();
    return PATCH_READ_PROGRAM_FAILED;
}

PatchStatus Assemble(const EncodedProgram &encoded, WriteStream *target)
{
    Assembler assembler(encoded, ReadStream(encoded.copy_bytes), target);
    return assembler.run() ? PATCH_OK : PATCH_ASSEMBLY_FAILED;
}

PatchStatus EncodeElement(const uint8_t *data, size_t length, WriteStreamSet *program_set)
{
    std::unique_ptr<DisassembledProgram> program;
    PatchStatus status = ParseDetectedExecutable(data, length, &program);
    if (status != PATCH_OK)
        return status;
    status = TrimLabels(program.get());
    if (status != PATCH_OK)
        return status;
    std::unique_ptr<EncodedProgram> encoded(new (std::nothrow) EncodedProgram);
    if (!encoded)
        return PATCH_GENERAL_ERROR;
    if (program_set->count() < kProgramStreams)
        return PATCH_STREAM_ERROR;
    // The literal bytes go straight to their stream, behind their count, instead of through a copy.
    WriteStream *copyStream = program_set->stream(2);
    const InsnCounts counts = countInsns(*program);
    if (!copyStream->WriteSizeVarint32(counts.literal))
        return PATCH_STREAM_ERROR;
    status = encode(*program, counts, encoded.get(), copyStream);
    program.reset();
    if (status != PATCH_OK)
        return status;
    return writeArrays(*encoded, program_set) ? PATCH_OK : PATCH_STREAM_ERROR;
}

PatchStatus AssembleElement(ReadStreamSet *program_set, WriteStream *target)
{
    EncodedProgram encoded;
    ReadStream copyBytes;
    if (!readProgram(program_set, &encoded, &copyBytes))
        return PATCH_READ_PROGRAM_FAILED;
    Assembler assembler(encoded, copyBytes, target);
    return assembler.run() ? PATCH_OK : PATCH_ASSEMBLY_FAILED;
}

} // namespace mvpatch
