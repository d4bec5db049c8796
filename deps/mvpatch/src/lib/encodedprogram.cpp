// Defines encoding a disassembled program, its serialised form, and assembling it back into bytes.
#include "encodedprogram.h"

#include "disassembler.h"
#include "disassembler_elf32arm.h"
#include "log.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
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

// The values of one array of an encoded program, handed out in order: from the array itself, or
// read one at a time from its serialised stream, so that the assembly need not hold the array.
class ValueCursor
{
public:
    ValueCursor() = default;
    explicit ValueCursor(const U32Array &values) : array_(values.begin()), left_(values.size()) {}

    // Reads the count at the stream's cursor; every value takes at least one byte, so a count
    // beyond the bytes left is a lie.
    bool open(ReadStream *stream)
    {
        stream_ = stream;
        uint32_t count;
        if (!stream->ReadVarint32(&count) || count > stream->Remaining())
            return false;
        left_ = count;
        return true;
    }
    bool next(uint32_t *value)
    {
        if (left_ == 0)
            return false;
        --left_;
        if (!stream_) {
            *value = *array_++;
            return true;
        }
        if (stream_->ReadVarint32(value))
            return true;
        left_ = 0;
        failed_ = true;
        return false;
    }
    // Whether every value was handed out.
    bool used() const { return left_ == 0 && !failed_; }

private:
    const uint32_t *array_ = nullptr;
    ReadStream *stream_ = nullptr;
    size_t left_ = 0;
    bool failed_ = false;
};

// What the assembly reads: the label RVAs whole (they are looked up by index), the other arrays
// through cursors.
struct AssemblyInput {
    uint64_t imageBase = 0;
    const U32Array *abs32Rvas = nullptr;
    const U32Array *rel32Rvas = nullptr;
    ValueCursor ops, origins, copyCounts, abs32, rel32;
};

class Assembler
{
public:
    Assembler(AssemblyInput *input, const ReadStream &copy_bytes, WriteStream *target)
        : p_(*input), copyBytes_(copy_bytes.Start()), copyLength_(copy_bytes.Length()), target_(target)
    {
    }
    bool run();

private:
    bool step(uint32_t op);

    AssemblyInput &p_;
    const uint8_t *copyBytes_;
    size_t copyLength_;
    WriteStream *target_;
    WriteStream diverted_;
    WriteStream *out_ = nullptr;
    U32Array abs32Relocations_;
    uint32_t rva_ = 0;
    size_t copyByte_ = 0;
    uint32_t peType_ = 0, elfType_ = 0;
};

bool Assembler::step(uint32_t op)
{
    uint32_t value;
    switch (op) {
    case EncOrigin:
        if (!p_.origins.next(&value))
            return false;
        rva_ = value;
        return true;
    case EncCopy: {
        if (!p_.copyCounts.next(&value) || value > copyLength_ - copyByte_)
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
        if (!p_.rel32.next(&value) || value >= p_.rel32Rvas->size())
            return false;
        value = (*p_.rel32Rvas)[value] - (rva_ + 4);
        rva_ += 4;
        return writeLittleEndian32(out_, value);
    case EncAbs32:
        if (!p_.abs32.next(&value) || value >= p_.abs32Rvas->size())
            return false;
        if (!abs32Relocations_.push_back(rva_))
            return false;
        value = (*p_.abs32Rvas)[value] + static_cast<uint32_t>(p_.imageBase);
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
        if (op < kFirstArmOp || op > kLastArmOp || !p_.rel32.next(&value) || value >= p_.rel32Rvas->size())
            return false;
        const uint32_t form = (op >> 12) - 1;
        uint32_t instruction;
        if (!DisassemblerElf32ARM::Decompress(form, static_cast<uint16_t>(op), (*p_.rel32Rvas)[value] - rva_,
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
    uint32_t op;
    while (p_.ops.next(&op)) {
        if (!step(op))
            return false;
    }
    if (!p_.ops.used() || !p_.copyCounts.used() || copyByte_ != copyLength_ || !p_.abs32.used() || !p_.rel32.used())
        return false;
    if (peType_ == 0 && elfType_ == 0)
        return true;
    std::sort(abs32Relocations_.begin(), abs32Relocations_.end());
    const bool table = peType_ != 0 ? writePeRelocations(target_, abs32Relocations_, peType_)
                                    : writeElfRelocations(target_, abs32Relocations_, elfType_);
    return table && target_->Append(&diverted_);
}

// What each array of a program's encoding holds, counted before anything is written, so that the
// streams can be written in one pass, each opening with its count, without the arrays.
struct EncodedCounts {
    size_t ops = 0, origins = 0, copyCounts = 0, rel32 = 0, abs32 = 0, literal = 0;
};

// The state of the copy rule: what the last op is as far as literal bytes are concerned.
enum class LastOp { Other, Copy, Copy1 };

EncodedCounts countEncoding(const DisassembledProgram &program)
{
    EncodedCounts counts;
    LastOp last = LastOp::Other;
    for (size_t i = 0; i < program.InsnCount(); ++i) {
        const Insn &insn = *program.InsnAt(i);
        switch (insn.op()) {
        case InsnOp::SetOrigin: ++counts.origins; break;
        case InsnOp::Rel32:
        case InsnOp::Rel32Arm: ++counts.rel32; break;
        case InsnOp::Abs32: ++counts.abs32; break;
        case InsnOp::Byte:
        case InsnOp::Bytes: {
            const uint32_t n = insn.op() == InsnOp::Byte ? 1 : insn.value;
            counts.literal += n;
            if (last == LastOp::Copy1) {
                last = LastOp::Copy;
                ++counts.copyCounts;
            }
            if (last == LastOp::Copy)
                continue;
            ++counts.ops;
            if (n == 1) {
                last = LastOp::Copy1;
            } else {
                ++counts.copyCounts;
                last = LastOp::Copy;
            }
            continue;
        }
        case InsnOp::PeRelocTable:
        case InsnOp::ElfRelocTable:
        case InsnOp::ElfArmRelocTable: break;
        default: continue;
        }
        ++counts.ops;
        last = LastOp::Other;
    }
    return counts;
}

// Sizes the arrays up front, so that none is copied while it grows.
bool reserveFor(const DisassembledProgram &program, const EncodedCounts &counts, EncodedProgram *encoded,
                WriteStream *copy_bytes)
{
    return encoded->ops.reserve(counts.ops) && encoded->origins.reserve(counts.origins) &&
           encoded->rel32_ix.reserve(counts.rel32) && encoded->abs32_ix.reserve(counts.abs32) &&
           encoded->copy_counts.reserve(counts.copyCounts) &&
           encoded->rel32_rvas.reserve(program.rel32_labels().size()) &&
           encoded->abs32_rvas.reserve(program.abs32_labels().size()) && copy_bytes->Reserve(counts.literal);
}

// Encodes with the literal bytes going to copy_bytes.
PatchStatus encode(const DisassembledProgram &program, const EncodedCounts &counts, EncodedProgram *encoded,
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

// Room at the front of a stream for varints known only once the stream is written: the image base
// and a count.
constexpr size_t kCountRoom = 10;

size_t putVarint(uint32_t value, uint8_t *out)
{
    size_t n = 0;
    for (; value >= 0x80; value >>= 7)
        out[n++] = static_cast<uint8_t>(value | 0x80);
    out[n++] = static_cast<uint8_t>(value);
    return n;
}

bool openCounted(WriteStream *stream)
{
    const uint8_t room[kCountRoom] = {};
    return stream->Write(room, kCountRoom);
}

// Puts the varints of values right in front of what follows the room, and closes the gap.
bool closeCounted(WriteStream *stream, std::initializer_list<uint32_t> values)
{
    uint8_t bytes[kCountRoom];
    size_t n = 0;
    for (uint32_t value : values)
        n += putVarint(value, bytes + n);
    if (stream->Failed() || stream->Length() < kCountRoom)
        return false;
    std::memcpy(stream->MutableBuffer() + kCountRoom - n, bytes, n);
    return stream->Narrow(kCountRoom - n, stream->Length() - (kCountRoom - n));
}

// Writes a program's encoding into the streams of its set as the instructions are walked, each
// count put in front of its values at the end. An op is written once the next is known (a lone
// literal byte's EncCopy1 becomes EncCopy when more bytes follow) and a copy count once its run has
// ended; the output is WriteEncodedProgram's, byte for byte.
struct StreamEncoding {
    WriteStream *origins, *ops, *literal, *abs32, *rel32, *copyCounts;
    LastOp last = LastOp::Other;
    uint32_t run = 0; // the current copy run's length while last is Copy
    uint32_t originCount = 0, opCount = 0, literalCount = 0, abs32Count = 0, rel32Count = 0, copyCountCount = 0;

    bool open()
    {
        bool ok = true;
        for (WriteStream *stream : {origins, ops, literal, abs32, rel32, copyCounts})
            ok = openCounted(stream) && ok;
        return ok;
    }
    bool close(uint32_t image_base)
    {
        return flush() && closeCounted(origins, {image_base, originCount}) && closeCounted(ops, {opCount}) &&
               closeCounted(literal, {literalCount}) && closeCounted(abs32, {abs32Count}) &&
               closeCounted(rel32, {rel32Count}) && closeCounted(copyCounts, {copyCountCount});
    }
    // Ends the pending op before another one.
    bool flush()
    {
        bool ok = true;
        if (last == LastOp::Copy1) {
            ok = ops->WriteVarint32(EncCopy1);
        } else if (last == LastOp::Copy) {
            ok = ops->WriteVarint32(EncCopy) && copyCounts->WriteVarint32(run);
            ++copyCountCount;
        }
        opCount += last != LastOp::Other;
        last = LastOp::Other;
        return ok;
    }
    bool op(uint32_t value)
    {
        ++opCount;
        return flush() && ops->WriteVarint32(value);
    }
    bool index(WriteStream *stream, uint32_t *count, const Label *label)
    {
        ++*count;
        return stream->WriteVarint32(static_cast<uint32_t>(label->index));
    }
    bool copy(const uint8_t *bytes, uint32_t count)
    {
        if (last == LastOp::Copy1) {
            last = LastOp::Copy;
            run = 1;
        }
        if (last == LastOp::Copy) {
            run += count;
        } else if (count == 1) {
            last = LastOp::Copy1;
        } else {
            last = LastOp::Copy;
            run = count;
        }
        literalCount += count;
        return literal->Write(bytes, count);
    }
    bool insn(const DisassembledProgram &program, const Insn &insn)
    {
        switch (insn.op()) {
        case InsnOp::SetOrigin: ++originCount; return op(EncOrigin) && origins->WriteVarint32(insn.value);
        case InsnOp::PeRelocTable: return op(program.kind() == EXE_WIN_32_X86 ? EncPeRelocs : EncPe64Relocs);
        case InsnOp::ElfRelocTable: return op(EncElfRelocs);
        case InsnOp::ElfArmRelocTable: return op(EncElfArmRelocs);
        case InsnOp::Rel32: return op(EncRel32) && index(rel32, &rel32Count, insn.label);
        case InsnOp::Abs32: return op(EncAbs32) && index(abs32, &abs32Count, insn.label);
        case InsnOp::Rel32Arm: return op(insn.armOpcode()) && index(rel32, &rel32Count, insn.label);
        case InsnOp::Byte: {
            const uint8_t value = insn.byte();
            return copy(&value, 1);
        }
        case InsnOp::Bytes: return copy(insn.bytes, insn.value);
        }
        Log("REACHED UNREACHABLE", LogLevel_ERROR);
        Log("Unknown Insn OP kind", LogLevel_ERROR);
        return true;
    }
};

// Writes the label RVAs of labels onto stream as deltas behind their count.
bool writeLabelRvas(const LabelMap &labels, WriteStream *stream)
{
    U32Array rvas;
    return rvas.reserve(labels.size()) && fillLabelRvas(labels, &rvas) && writeDeltas(stream, rvas);
}

// The encoding of program written straight into set, whose streams are empty: no array of the
// encoded program is held besides the label RVAs, and the instructions are let go of as they are
// encoded, so the encoding grows as the program shrinks; so are the pages of the input the
// literal runs were copied from, through release.
PatchStatus encodeInto(DisassembledProgram *program, const uint8_t *data, size_t length,
                       const Lzma2InputRelease &release, WriteStreamSet *set)
{
    StreamEncoding out{set->stream(0), set->stream(1), set->stream(2), set->stream(3), set->stream(4), set->stream(7)};
    // The literal bytes are most of an element.
    bool ok = out.literal->Reserve(kCountRoom + length) && out.open() &&
              writeLabelRvas(program->abs32_labels(), set->stream(5)) &&
              writeLabelRvas(program->rel32_labels(), set->stream(6));
    constexpr size_t kReleaseEvery = 1 << 16;
    for (size_t i = 0; ok && i < program->InsnCount(); ++i) {
        if (i % kReleaseEvery == 0) {
            program->ReleaseInsnsBefore(i);
            if (release)
                release(data, length);
        }
        ok = out.insn(*program, *program->InsnAt(i));
    }
    return ok && out.close(static_cast<uint32_t>(program->image_base())) ? PATCH_OK : PATCH_STREAM_ERROR;
}

// Assembles the program serialised in set (at least nine streams) onto target, reading its arrays
// as it goes; only the label RVAs are held. False on any fault of the streams or of the program.
bool assembleFromStreams(ReadStreamSet *set, WriteStream *target)
{
    AssemblyInput input;
    U32Array abs32Rvas, rel32Rvas;
    uint32_t base, copyLength;
    ReadStream *copyStream = set->stream(2);
    const uint8_t *copyBytes;
    if (!set->stream(0)->ReadVarint32(&base) || !input.origins.open(set->stream(0)) ||
        !readArray(set->stream(5), &abs32Rvas, true) || !readArray(set->stream(6), &rel32Rvas, true) ||
        !input.ops.open(set->stream(1)) || !input.copyCounts.open(set->stream(7)) ||
        !copyStream->ReadVarint32(&copyLength) || !(copyBytes = copyStream->Take(copyLength)) ||
        !input.abs32.open(set->stream(3)) || !input.rel32.open(set->stream(4)))
        return false;
    input.imageBase = base;
    input.abs32Rvas = &abs32Rvas;
    input.rel32Rvas = &rel32Rvas;
    Assembler assembler(&input, ReadStream(copyBytes, copyLength), target);
    if (!assembler.run())
        return false;
    // Origins need not all be used, but must all be there.
    uint32_t origin;
    while (input.origins.next(&origin)) {
    }
    if (!input.origins.used())
        return false;
    for (size_t i = 0; i < kProgramStreams; ++i) {
        if (!set->stream(i)->Empty())
            return false;
    }
    return true;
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
    return encode(program, countEncoding(program), encoded, &encoded->copy_bytes);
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
    AssemblyInput input;
    input.imageBase = encoded.image_base;
    input.abs32Rvas = &encoded.abs32_rvas;
    input.rel32Rvas = &encoded.rel32_rvas;
    input.ops = ValueCursor(encoded.ops);
    input.origins = ValueCursor(encoded.origins);
    input.copyCounts = ValueCursor(encoded.copy_counts);
    input.abs32 = ValueCursor(encoded.abs32_ix);
    input.rel32 = ValueCursor(encoded.rel32_ix);
    Assembler assembler(&input, ReadStream(encoded.copy_bytes), target);
    return assembler.run() ? PATCH_OK : PATCH_ASSEMBLY_FAILED;
}

PatchStatus EncodeElement(const uint8_t *data, size_t length, WriteStreamSet *program_set,
                          const Lzma2InputRelease &release)
{
    std::unique_ptr<DisassembledProgram> program;
    PatchStatus status = ParseDetectedExecutable(data, length, &program, release);
    if (status != PATCH_OK)
        return status;
    status = TrimLabels(program.get());
    if (status != PATCH_OK)
        return status;
    if (program_set->count() < kProgramStreams)
        return PATCH_STREAM_ERROR;
    return encodeInto(program.get(), data, length, release, program_set);
}

PatchStatus AssembleElement(ReadStreamSet *program_set, WriteStream *target)
{
    if (program_set->count() < kProgramStreams)
        return PATCH_READ_PROGRAM_FAILED;
    ReadStream start[kProgramStreams];
    for (size_t i = 0; i < kProgramStreams; ++i)
        start[i] = *program_set->stream(i);
    if (assembleFromStreams(program_set, target))
        return PATCH_OK;
    // Whether the streams or the program they hold is at fault decides the status: read them whole
    // again to tell.
    for (size_t i = 0; i < kProgramStreams; ++i)
        *program_set->stream(i) = start[i];
    EncodedProgram encoded;
    ReadStream copyBytes;
    return readProgram(program_set, &encoded, &copyBytes) ? PATCH_ASSEMBLY_FAILED : PATCH_READ_PROGRAM_FAILED;
}

} // namespace mvpatch
