// Test helpers that print a disassembled program compactly and round-trip an executable through its encoded form.
#pragma once

#include "disassembledprogram.h"
#include "disassembler.h"
#include "encodedprogram.h"
#include "testfiles.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

namespace mvpatch {

// One token per instruction: O origin, B<n> literal run, R<hex> rel32 target, M<hex> ARM branch
// target, A<hex> abs32 value, T an ELF relocation table marker, P the PE relocation table marker.
inline std::string describe(const DisassembledProgram &program)
{
    std::ostringstream out;
    for (size_t i = 0; i < program.InsnCount(); ++i) {
        const Insn &insn = *program.InsnAt(i);
        out << (i ? " " : "");
        switch (insn.op()) {
        case InsnOp::SetOrigin: out << "O"; break;
        case InsnOp::Bytes: out << "B" << insn.value; break;
        case InsnOp::Byte: out << "B1"; break;
        case InsnOp::Rel32: out << "R" << std::hex << insn.label->rva << std::dec; break;
        case InsnOp::Rel32Arm: out << "M" << std::hex << insn.label->rva << std::dec; break;
        case InsnOp::Abs32: out << "A" << std::hex << insn.label->rva << std::dec; break;
        case InsnOp::ElfRelocTable:
        case InsnOp::ElfArmRelocTable: out << "T"; break;
        case InsnOp::PeRelocTable: out << "P"; break;
        default: out << "?"; break;
        }
    }
    return out.str();
}

// Recognises, disassembles, trims, encodes, serialises, reads back and assembles file.
inline Bytes roundTrip(const Bytes &file)
{
    WriteStreamSet set;
    EXPECT_EQ(EncodeElement(file.data(), file.size(), &set), PATCH_OK);
    WriteStream image, out;
    EXPECT_TRUE(set.CopyTo(&image));
    ReadStreamSet read;
    EXPECT_TRUE(read.Init(image.Buffer(), image.Length()));
    EXPECT_EQ(AssembleElement(&read, &out), PATCH_OK);
    return Bytes(out.Buffer(), out.Buffer() + out.Length());
}

inline PatchStatus parse(const Bytes &file, std::unique_ptr<DisassembledProgram> *program)
{
    return ParseDetectedExecutable(file.data(), file.size(), program);
}

// Checks that a real program is recognised as kind, names at least minimum branch targets, and
// reassembles (when exact) to its element's bytes.
inline void expectRealProgram(const uint8_t *data, size_t size, ExecutableType kind, size_t minimum, bool exact)
{
    ExecutableType found;
    size_t length;
    ASSERT_EQ(DetectExecutableType(data, size, &found, &length), PATCH_OK);
    EXPECT_EQ(found, kind);
    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(ParseDetectedExecutable(data, length, &program), PATCH_OK);
    size_t references = 0;
    for (size_t i = 0; i < program->InsnCount(); ++i) {
        const InsnOp op = program->InsnAt(i)->op();
        references += op == InsnOp::Rel32 || op == InsnOp::Rel32Arm;
    }
    EXPECT_GT(references, minimum);
    program.reset();

    const Bytes element(data, data + length);
    const Bytes reassembled = roundTrip(element);
    if (exact) {
        ASSERT_EQ(reassembled.size(), element.size());
        EXPECT_TRUE(reassembled == element);
    }
}

} // namespace mvpatch
