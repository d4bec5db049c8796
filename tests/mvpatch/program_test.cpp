// Tests of disassembled programs, their encoding, serialised form and assembly.
#include "capturelog.h"
#include "disassembledprogram.h"
#include "disassembler.h"
#include "elffixture.h"
#include "encodedprogram.h"
#include "testfiles.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>

namespace mvpatch {
namespace {

// Copies exactly the stream's written bytes, from Buffer() up to Length(), into a Bytes value, so
// that whole outputs can be compared with == or EXPECT_EQ.
Bytes contents(const WriteStream &stream)
{
    return Bytes(stream.Buffer(), stream.Buffer() + stream.Length());
}

// Copies a U32Array into a std::vector so that EXPECT_EQ can compare it with a braced list of
// expected values.
std::vector<uint32_t> values(const U32Array &array)
{
    return std::vector<uint32_t>(array.begin(), array.end());
}

TEST(DisassembledProgram, LabelsCountUsesAndGetIndexesByAscendingRva)
{
    DisassembledProgram program(EXE_ELF_64_X64);
    // Each FindOrMake call on an RVA counts one use. Asking twice for 0x3000 must return the same
    // label with count 2. A label has index -1 until DefaultAssignIndexes runs.
    Label *twice = program.FindOrMakeRel32Label(0x3000);
    EXPECT_EQ(program.FindOrMakeRel32Label(0x3000), twice);
    ASSERT_NE(program.FindOrMakeRel32Label(0x1000), nullptr);
    ASSERT_NE(program.FindOrMakeRel32Label(0x2000), nullptr);
    ASSERT_NE(program.FindOrMakeAbs32Label(0x9000), nullptr);
    EXPECT_EQ(twice->count, 2);
    EXPECT_EQ(twice->index, -1);
    // The labels were made in the order 0x3000, 0x1000, 0x2000, but the indexes follow ascending
    // RVA: 0x1000→0, 0x2000→1, 0x3000→2. Abs32 labels are numbered from 0 in a sequence of their
    // own.
    program.DefaultAssignIndexes();
    EXPECT_EQ(program.rel32_labels().at(0x3000).index, 2);
    EXPECT_EQ(program.rel32_labels().at(0x1000).index, 0);
    EXPECT_EQ(program.rel32_labels().at(0x2000).index, 1);
    EXPECT_EQ(program.abs32_labels().at(0x9000).index, 0); // numbered apart from rel32

    // CaptureLog collects the log while it lives. A second DefaultAssignIndexes is logged as
    // unreachable, and the indexes already assigned stay as they were.
    CaptureLog log;
    program.DefaultAssignIndexes();
    EXPECT_TRUE(log.contains("REACHED UNREACHABLE"));
    EXPECT_EQ(program.rel32_labels().at(0x3000).index, 2);
}

// Thousands of labels in scattered order grow the map's hash several times and are then trimmed:
// every label keeps its address, lookups keep finding exactly the survivors, iteration ascends.
TEST(LabelMap, LabelsStayPutThroughGrowthAndErasure)
{
    LabelMap labels;
    std::map<uint32_t, Label *> made;
    uint32_t rva = 12345;
    for (int i = 0; i < 20000; ++i) {
        // The multiply-add step scrambles the sequence. Masking with 0xFFFFF keeps only 20-bit
        // keys, so 20000 draws both scatter and repeat.
        rva = rva * 1103515245u + 12345u; // repeats some values, in no order
        Label *label = labels.FindOrMake(rva & 0xFFFFF);
        ASSERT_NE(label, nullptr);
        ++label->count;
        // emplace keeps the pointer from the first time an RVA was seen. For a repeated RVA the
        // check therefore proves that FindOrMake returned the original label, even after the map
        // has grown.
        auto inserted = made.emplace(rva & 0xFFFFF, label);
        EXPECT_EQ(inserted.first->second, label);
    }
    // Every key divisible by 3 is removed, which leaves a known set of survivors to check.
    labels.EraseIf([](const LabelMap::Entry &entry) { return entry.first % 3 == 0; });
    size_t kept = 0;
    uint32_t previous = 0;
    for (const auto &entry : labels) {
        EXPECT_NE(entry.first % 3, 0u);
        // The surviving entry must sit at the very address FindOrMake handed out, so neither
        // growth nor erasure moves a label.
        EXPECT_EQ(&entry.second, made.at(entry.first));
        EXPECT_TRUE(kept == 0 || entry.first > previous);
        previous = entry.first;
        ++kept;
    }
    for (const auto &entry : made)
        EXPECT_EQ(labels.count(entry.first), entry.first % 3 == 0 ? 0u : 1u) << entry.first;
    EXPECT_EQ(labels.size(), kept);
    // Key 3 is divisible by 3, so it is absent whether or not it was ever drawn, and at() must
    // throw.
    EXPECT_THROW(labels.at(3), std::out_of_range);
}

TEST(DisassembledProgram, ByteInstructionsAreShared)
{
    DisassembledProgram program(EXE_ELF_64_X64);
    // Emitting the same byte value twice yields one shared Insn object rather than two.
    ASSERT_TRUE(program.EmitByte(7));
    ASSERT_TRUE(program.EmitByte(7));
    EXPECT_EQ(program.InsnAt(0), program.InsnAt(1));
    EXPECT_EQ(program.InsnAt(0)->op(), InsnOp::Byte);
    EXPECT_EQ(program.InsnAt(0)->byte(), 7);
}

// An ARM program with one branch target used `uses` times.
void armProgram(DisassembledProgram *program, const uint8_t *bytes, int uses, uint16_t size = 4)
{
    // Every iteration looks up the label at 0x8000 again, so its use count ends equal to uses.
    for (int i = 0; i < uses; ++i)
        ASSERT_TRUE(program->EmitRel32Arm(0x3000, program->FindOrMakeRel32Label(0x8000), bytes, size));
}

TEST(TrimLabels, DropsArmLabelsUsedFiveTimesOrLess)
{
    const uint8_t bytes[4] = {1, 2, 3, 4};
    // The cases 5 and 6 sit on either side of the logged threshold of 5.
    for (int uses : {5, 6}) {
        DisassembledProgram program(EXE_ELF_32_ARM);
        armProgram(&program, bytes, uses);
        CaptureLog log;
        EXPECT_EQ(TrimLabels(&program), PATCH_OK);
        EXPECT_TRUE(log.contains("TrimLabels: threshold 5"));
        const bool kept = uses > 5;
        EXPECT_EQ(program.rel32_labels().size(), kept ? 1u : 0u) << uses;
        for (size_t i = 0; i < program.InsnCount(); ++i) {
            const Insn &insn = *program.InsnAt(i);
            // A dropped label turns each of its ARM branches into a plain Bytes instruction. That
            // instruction points at the caller's original bytes, and its value holds their length,
            // 4.
            EXPECT_EQ(insn.op(), kept ? InsnOp::Rel32Arm : InsnOp::Bytes);
            if (!kept) {
                EXPECT_EQ(insn.bytes, bytes);
                EXPECT_EQ(insn.value, 4u);
            }
        }
    }
}

TEST(TrimLabels, LeavesOtherKindsAndFailsOnEmptyArmInstruction)
{
    const uint8_t bytes[4] = {};
    DisassembledProgram x64(EXE_ELF_64_X64);
    // A non-ARM label used only once survives TrimLabels, so the trimming applies only to ARM
    // programs.
    ASSERT_TRUE(x64.EmitRel32(x64.FindOrMakeRel32Label(0x10)));
    EXPECT_EQ(TrimLabels(&x64), PATCH_OK);
    EXPECT_EQ(x64.rel32_labels().size(), 1u);

    DisassembledProgram arm(EXE_ELF_32_ARM);
    // A size of 0 gives an ARM branch with no bytes to fall back to. TrimLabels refuses it when
    // dropping the label.
    armProgram(&arm, bytes, 1, 0);
    EXPECT_EQ(TrimLabels(&arm), PATCH_TRIM_FAILED);
}

TEST(Encode, AdjacentLiteralsMergeAndLoneBytesCostNoCount)
{
    DisassembledProgram program(EXE_ELF_64_X64);
    const uint8_t run[] = {9, 8};
    Label *label = program.FindOrMakeRel32Label(0x40);
    ASSERT_TRUE(program.EmitOrigin(0x1000));
    // Trace of the ops: bytes 1,2,3 merge into a Copy of 3. The lone byte 4 becomes Copy1, which
    // adds no entry to copy_counts. Byte 5 merges with the run 9,8 into a Copy of 3. All literal
    // bytes go into copy_bytes in program order.
    for (uint8_t b : {1, 2, 3})
        ASSERT_TRUE(program.EmitByte(b));
    ASSERT_TRUE(program.EmitRel32(label));
    ASSERT_TRUE(program.EmitByte(4));
    ASSERT_TRUE(program.EmitRel32(label));
    ASSERT_TRUE(program.EmitByte(5));
    ASSERT_TRUE(program.EmitBytes(run, 2));
    program.DefaultAssignIndexes();

    EncodedProgram encoded;
    ASSERT_EQ(Encode(program, &encoded), PATCH_OK);
    EXPECT_EQ(values(encoded.ops), (std::vector<uint32_t>{EncOrigin, EncCopy, EncRel32, EncCopy1, EncRel32, EncCopy}));
    EXPECT_EQ(values(encoded.copy_counts), (std::vector<uint32_t>{3, 3}));
    EXPECT_EQ(contents(encoded.copy_bytes), (Bytes{1, 2, 3, 4, 5, 9, 8}));
    EXPECT_EQ(values(encoded.origins), (std::vector<uint32_t>{0x1000}));
    // Both references name label index 0, and rel32_rvas holds that label's RVA at position 0.
    EXPECT_EQ(values(encoded.rel32_ix), (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(values(encoded.rel32_rvas), (std::vector<uint32_t>{0x40}));

    WriteStream out;
    // Assemble rebuilds the bytes from the encoded arrays alone. Each rel32 is written as four
    // little-endian bytes, relative to the end of its own field.
    ASSERT_EQ(Assemble(encoded, &out), PATCH_OK);
    // 0x40 - (0x1000 + 3 + 4) and 0x40 - (0x1000 + 8 + 4)
    EXPECT_EQ(contents(out), (Bytes{1, 2, 3, 0x39, 0xF0, 0xFF, 0xFF, 4, 0x34, 0xF0, 0xFF, 0xFF, 5, 9, 8}));
}

TEST(Encode, TrimmedLabelLeavesHoleFilledWithPreviousRva)
{
    const uint8_t bytes[4] = {};
    DisassembledProgram program(EXE_ELF_32_ARM);
    for (uint32_t rva : {0x100u, 0x200u, 0x300u}) {
        for (int i = 0; i < (rva == 0x200 ? 1 : 6); ++i)
            ASSERT_TRUE(program.EmitRel32Arm(0x3000, program.FindOrMakeRel32Label(rva), bytes, 4));
    }
    // The indexes are assigned before trimming: 0x100→0, 0x200→1, 0x300→2. The label at 0x200 has
    // one use, under the threshold, so TrimLabels drops it.
    program.DefaultAssignIndexes();
    ASSERT_EQ(TrimLabels(&program), PATCH_OK);
    EncodedProgram encoded;
    ASSERT_EQ(Encode(program, &encoded), PATCH_OK);
    // The dropped label leaves index 1 empty, and Encode fills that slot with the RVA of the entry
    // before it, 0x100, so positions still line up with indexes.
    EXPECT_EQ(values(encoded.rel32_rvas), (std::vector<uint32_t>{0x100, 0x100, 0x300}));
}

// A program with every array in use, built directly.
void sampleProgram(EncodedProgram *p)
{
    // The upper half is set so that the serialisation round trip can show which part of the base
    // survives.
    p->image_base = 0x1234567800000010ull;
    for (uint32_t v : {0x2000u, 0x1000u})
        ASSERT_TRUE(p->abs32_rvas.push_back(v));
    for (uint32_t v : {0x10u, 0xFFFFFFF0u})
        ASSERT_TRUE(p->rel32_rvas.push_back(v));
    // The arrays are balanced against these ops. There are two origins, one Copy of 2 (0xAA 0xBB),
    // one Copy1 (0xCC), two abs32 and two rel32 references, so each array is used up exactly. The
    // AssembleRejects cases upset this balance one way at a time.
    for (uint32_t op : {EncOrigin, EncCopy, EncAbs32, EncRel32, EncCopy1, EncOrigin, EncAbs32, EncRel32})
        ASSERT_TRUE(p->ops.push_back(op));
    for (uint32_t v : {0x1000u, 0x1004u})
        ASSERT_TRUE(p->origins.push_back(v));
    ASSERT_TRUE(p->copy_counts.push_back(2));
    ASSERT_TRUE(p->copy_bytes.Write("\xAA\xBB\xCC", 3));
    for (uint32_t v : {1u, 0u})
        ASSERT_TRUE(p->abs32_ix.push_back(v));
    for (uint32_t v : {0u, 1u})
        ASSERT_TRUE(p->rel32_ix.push_back(v));
}

// This helper returns a value, so it uses EXPECT instead of ASSERT, because gtest's fatal
// assertions can only return from void functions.
Bytes serialise(const EncodedProgram &p)
{
    WriteStreamSet set;
    EXPECT_EQ(WriteEncodedProgram(p, &set), PATCH_OK);
    WriteStream image;
    EXPECT_TRUE(set.CopyTo(&image));
    return contents(image);
}

TEST(EncodedProgram, SerialisedImageReadsBackByteIdentical)
{
    EncodedProgram original;
    sampleProgram(&original);
    const Bytes image = serialise(original);
    ReadStreamSet set;
    ASSERT_TRUE(set.Init(image.data(), image.size()));
    // Ten streams make up a serialised program, the same number that emptyProgram builds and that
    // the EightStreams case falls short of.
    EXPECT_EQ(set.count(), 10u);
    EncodedProgram read;
    ASSERT_EQ(ReadEncodedProgram(&set, &read), PATCH_OK);
    EXPECT_EQ(read.image_base, 0x10u); // only the low 32 bits travel
    EXPECT_EQ(values(read.rel32_rvas), values(original.rel32_rvas));
    // The image_base read back differs from the one written, yet re-serialising gives the same
    // image, because only its low half is stored.
    EXPECT_EQ(serialise(read), image);
}

TEST(EncodedProgram, AssemblesReferencesAgainstTheCurrentRva)
{
    EncodedProgram p;
    sampleProgram(&p);
    WriteStream out;
    ASSERT_TRUE(out.Write("pre", 3)); // assembly appends
    // The three prefix bytes do not shift any RVA. Positions come only from the origins and from
    // the bytes emitted since the last origin.
    ASSERT_EQ(Assemble(p, &out), PATCH_OK);
    const Bytes expected = {'p',  'r',  'e',  0xAA, 0xBB, 0x10, 0x10, 0, 0, // abs32 0x1000 + low base 0x10
                            0x06, 0xF0, 0xFF, 0xFF,                         // 0x10 - (0x1006 + 4)
                            0xCC,                                           // copy1, then origin 0x1004
                            0x10, 0x20, 0,    0,                            // abs32 0x2000 + 0x10
                            0xE4, 0xEF, 0xFF, 0xFF};                        // 0xFFFFFFF0 - (0x1008 + 4)
    EXPECT_EQ(contents(out), expected);
}

TEST(EncodedProgram, RegeneratesRelocationTablesAtTheirMarker)
{
    struct Case {
        uint32_t marker;
        Bytes table;
    };
    // abs32 references at RVAs 0x2000, 0x1008 and 0x1004 (assembly order), sorted in the table.
    const Case cases[] = {
        {EncPeRelocs, {0x00, 0x10, 0, 0, 12, 0, 0, 0, 0x04, 0x30, 0x08, 0x30, //
                       0x00, 0x20, 0, 0, 12, 0, 0, 0, 0x00, 0x30, 0x00, 0x00}},
        {EncPe64Relocs, {0x00, 0x10, 0, 0, 12, 0, 0, 0, 0x04, 0xA0, 0x08, 0xA0, //
                         0x00, 0x20, 0, 0, 12, 0, 0, 0, 0x00, 0xA0, 0x00, 0x00}},
        {EncElfRelocs, {0x04, 0x10, 0, 0, 8, 0, 0, 0, 0x08, 0x10, 0, 0, 8, 0, 0, 0, 0x00, 0x20, 0, 0, 8, 0, 0, 0}},
        {EncElfArmRelocs,
         {0x04, 0x10, 0, 0, 23, 0, 0, 0, 0x08, 0x10, 0, 0, 23, 0, 0, 0, 0x00, 0x20, 0, 0, 23, 0, 0, 0}},
    };
    // Each case uses one abs32 value, 0x55, for three references at 0x2000, 0x1004 and 0x1008. The
    // table appears in the output at the marker's place, ahead of all three references it lists,
    // and every reference still writes 0x55.
    for (const Case &c : cases) {
        EncodedProgram p;
        ASSERT_TRUE(p.abs32_rvas.push_back(0x55));
        ASSERT_TRUE(p.copy_bytes.Write("AB", 2));
        for (uint32_t op : std::initializer_list<uint32_t>{EncCopy1, c.marker, EncOrigin, EncAbs32, EncOrigin, EncAbs32,
                                                           EncAbs32, EncCopy1})
            ASSERT_TRUE(p.ops.push_back(op));
        for (uint32_t v : {0x2000u, 0x1004u})
            ASSERT_TRUE(p.origins.push_back(v));
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(p.abs32_ix.push_back(0));
        WriteStream out;
        ASSERT_EQ(Assemble(p, &out), PATCH_OK) << c.marker;
        Bytes expected = {'A'};
        expected.insert(expected.end(), c.table.begin(), c.table.end());
        const Bytes after = {0x55, 0, 0, 0, 0x55, 0, 0, 0, 0x55, 0, 0, 0, 'B'};
        expected.insert(expected.end(), after.begin(), after.end());
        EXPECT_EQ(contents(out), expected) << c.marker;
    }
}

// Bundles a name, used as the test name, with a change that breaks exactly one consistency rule of
// sampleProgram.
struct AssembleFault {
    const char *name;
    std::function<void(EncodedProgram *)> spoil;
};

class AssembleRejects : public ::testing::TestWithParam<AssembleFault>
{
};

// Each broken program is checked twice. First Assemble runs on the arrays in memory. Then
// WriteEncodedProgram serialises it, which succeeds because the stream format itself is intact,
// and AssembleElement, reading straight from the streams, must also fail.
TEST_P(AssembleRejects, InconsistentProgramGivesStatus26)
{
    EncodedProgram p;
    sampleProgram(&p);
    GetParam().spoil(&p);
    WriteStream out;
    EXPECT_EQ(Assemble(p, &out), PATCH_ASSEMBLY_FAILED);
    // Read from its streams as it is assembled, the same program is well-formed but inconsistent.
    WriteStreamSet set;
    ASSERT_EQ(WriteEncodedProgram(p, &set), PATCH_OK);
    WriteStream image, streamed;
    ASSERT_TRUE(set.CopyTo(&image));
    ReadStreamSet read;
    ASSERT_TRUE(read.Init(image.Buffer(), image.Length()));
    EXPECT_EQ(AssembleElement(&read, &streamed), PATCH_ASSEMBLY_FAILED);
}

// The cases cover several kinds of error. Some indexes equal or exceed the two entries present.
// Some data is left over after the ops end, such as copy bytes, a copy count or a rel32 index.
// Some ops need more origins or bytes than exist. Others add a second relocation marker, or an op
// value the assembler does not accept.
INSTANTIATE_TEST_SUITE_P(
    Faults, AssembleRejects,
    ::testing::Values(
        AssembleFault{"Rel32IndexAtCount", [](EncodedProgram *p) { p->rel32_ix[1] = 2; }},
        AssembleFault{"Abs32IndexAtCount", [](EncodedProgram *p) { p->abs32_ix[0] = 2; }},
        AssembleFault{"Abs32IndexHuge", [](EncodedProgram *p) { p->abs32_ix[0] = 0xFFFFFFFF; }},
        AssembleFault{"OpsEndWhileCopyBytesRemain",
                      [](EncodedProgram *p) { ASSERT_TRUE(p->copy_bytes.Write("x", 1)); }},
        AssembleFault{"UnusedCopyCount", [](EncodedProgram *p) { ASSERT_TRUE(p->copy_counts.push_back(0)); }},
        AssembleFault{"UnusedRel32Index", [](EncodedProgram *p) { ASSERT_TRUE(p->rel32_ix.push_back(0)); }},
        AssembleFault{"CopyCountPastCopyBytes", [](EncodedProgram *p) { p->copy_counts[0] = 4; }},
        AssembleFault{"OriginsRunOut", [](EncodedProgram *p) { ASSERT_TRUE(p->ops.push_back(EncOrigin)); }},
        AssembleFault{"CopyBytesRunOut", [](EncodedProgram *p) { ASSERT_TRUE(p->ops.push_back(EncCopy1)); }},
        AssembleFault{"TwoPeMarkers",
                      [](EncodedProgram *p) {
                          ASSERT_TRUE(p->ops.push_back(EncPeRelocs));
                          ASSERT_TRUE(p->ops.push_back(EncPe64Relocs));
                      }},
        AssembleFault{"TwoElfMarkers",
                      [](EncodedProgram *p) {
                          ASSERT_TRUE(p->ops.push_back(EncElfRelocs));
                          ASSERT_TRUE(p->ops.push_back(EncElfRelocs));
                      }},
        AssembleFault{"PeAndElfMarkers",
                      [](EncodedProgram *p) {
                          ASSERT_TRUE(p->ops.push_back(EncElfRelocs));
                          ASSERT_TRUE(p->ops.push_back(EncPeRelocs));
                      }},
        AssembleFault{"CompressedArmBranch", [](EncodedProgram *p) { ASSERT_TRUE(p->ops.push_back(0x3000)); }},
        AssembleFault{"UnknownOp", [](EncodedProgram *p) { ASSERT_TRUE(p->ops.push_back(9)); }}),
    [](const ::testing::TestParamInfo<AssembleFault> &info) { return info.param.name; });

// Serialised program streams, one varint list per stream, that the reader must refuse.
struct ReadFault {
    const char *name;
    std::vector<Bytes> streams;
};

class ReadEncodedProgramRejects : public ::testing::TestWithParam<ReadFault>
{
};

// The streams are written raw, so any stream count and content can be tried. A refusal must leave
// the program empty, with no ops and no copy bytes. Assembling straight from the image must report
// the read failure rather than an assembly failure.
TEST_P(ReadEncodedProgramRejects, MalformedStreamsGiveStatus23)
{
    const std::vector<Bytes> &streams = GetParam().streams;
    WriteStreamSet set(streams.size());
    for (size_t i = 0; i < streams.size(); ++i)
        ASSERT_TRUE(set.stream(i)->Write(streams[i].data(), streams[i].size()));
    WriteStream image;
    ASSERT_TRUE(set.CopyTo(&image));
    ReadStreamSet read;
    ASSERT_TRUE(read.Init(image.Buffer(), image.Length()));
    EncodedProgram p;
    EXPECT_EQ(ReadEncodedProgram(&read, &p), PATCH_READ_PROGRAM_FAILED);
    EXPECT_TRUE(p.ops.empty());
    EXPECT_EQ(p.copy_bytes.Length(), 0u);
    // Assembled straight from the streams, the fault is still the streams'.
    ReadStreamSet again;
    ASSERT_TRUE(again.Init(image.Buffer(), image.Length()));
    WriteStream out;
    EXPECT_EQ(AssembleElement(&again, &out), PATCH_READ_PROGRAM_FAILED);
}

// An empty program: base 0 and every count 0.
std::vector<Bytes> emptyProgram()
{
    // Streams 8 and 9 are empty here. The TrailingByteInStream8 case shows that even one byte in
    // stream 8 is refused.
    return {{0, 0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {}, {}};
}

// Replaces one stream of the empty program and then resizes the set. A count below 10 drops the
// trailing streams.
std::vector<Bytes> with(size_t stream, Bytes bytes, size_t count = 10)
{
    std::vector<Bytes> streams = emptyProgram();
    streams[stream] = bytes;
    streams.resize(count);
    return streams;
}

// Each case changes only one stream or the stream count, so the refusal can come only from that
// change.
INSTANTIATE_TEST_SUITE_P(
    Faults, ReadEncodedProgramRejects,
    ::testing::Values(ReadFault{"EightStreams", with(0, {0, 0}, 8)},
                      // 0xFFFFFFFF entries claimed by 5 bytes: refused before anything is reserved.
                      ReadFault{"OpsCountBeyondStream", with(1, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
                      ReadFault{"RvaCountBeyondStream", with(5, {0x80, 0x80, 0x80, 0x80, 0x04, 1})},
                      ReadFault{"OriginCountOneTooMany", with(0, {0, 2, 1})},
                      ReadFault{"CopyBytesShort", with(2, {3, 1, 2})},
                      ReadFault{"CopyLengthHuge", with(2, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
                      ReadFault{"TrailingByteInStream8", with(8, {0})},
                      ReadFault{"TrailingByteInStream4", with(4, {0, 0})}, ReadFault{"MissingImageBase", with(0, {})}),
    [](const ::testing::TestParamInfo<ReadFault> &info) { return info.param.name; });

TEST(EncodedProgram, EmptyProgramReadsAndAssemblesToNothing)
{
    const std::vector<Bytes> streams = emptyProgram();
    WriteStreamSet set;
    for (size_t i = 0; i < streams.size(); ++i)
        ASSERT_TRUE(set.stream(i)->Write(streams[i].data(), streams[i].size()));
    WriteStream image;
    ASSERT_TRUE(set.CopyTo(&image));
    ReadStreamSet read;
    ASSERT_TRUE(read.Init(image.Buffer(), image.Length()));
    WriteStream out;
    // An empty program is accepted and assembles to zero bytes.
    EXPECT_EQ(AssembleElement(&read, &out), PATCH_OK);
    EXPECT_EQ(out.Length(), 0u);
}

// A program of each kind: its encoding written straight into the streams of a set must be the
// one that Encode and WriteEncodedProgram give, byte for byte (patches correct those bytes).
struct ElementCase {
    const char *name;
    Bytes file;
};

class EncodeElementStreams : public ::testing::TestWithParam<ElementCase>
{
};

TEST_P(EncodeElementStreams, EqualTheWrittenEncodedProgram)
{
    const Bytes &file = GetParam().file;
    WriteStreamSet direct;
    // EncodeElement writes the streams in one step. The staged path below (parse, trim, Encode,
    // WriteEncodedProgram) must produce the identical image.
    ASSERT_EQ(EncodeElement(file.data(), file.size(), &direct), PATCH_OK);
    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(ParseDetectedExecutable(file.data(), file.size(), &program), PATCH_OK);
    ASSERT_EQ(TrimLabels(program.get()), PATCH_OK);
    EncodedProgram encoded;
    ASSERT_EQ(Encode(*program, &encoded), PATCH_OK);
    WriteStreamSet written;
    ASSERT_EQ(WriteEncodedProgram(encoded, &written), PATCH_OK);
    WriteStream directImage, writtenImage;
    ASSERT_TRUE(direct.CopyTo(&directImage) && written.CopyTo(&writtenImage));
    EXPECT_TRUE(Bytes(directImage.Buffer(), directImage.Buffer() + directImage.Length()) ==
                Bytes(writtenImage.Buffer(), writtenImage.Buffer() + writtenImage.Length()));
    ReadStreamSet read;
    ASSERT_TRUE(read.Init(directImage.Buffer(), directImage.Length()));
    WriteStream out;
    ASSERT_EQ(AssembleElement(&read, &out), PATCH_OK);
    // Assembling the directly written image must give back the input file exactly.
    EXPECT_TRUE(Bytes(out.Buffer(), out.Buffer() + out.Length()) == file);
}

// A caller that lets go of the input's pages hears of the element's bytes once they are scanned and
// as the encoding passes over them; the encoding is the same as without it.
TEST_P(EncodeElementStreams, ReleaseHearsOfTheInputAndChangesNothing)
{
    const Bytes &file = GetParam().file;
    WriteStreamSet plain, released;
    size_t calls = 0;
    // Each released range must lie inside the input: it starts at or after file.data(), and its
    // length reaches no further than the end of the file.
    const Lzma2InputRelease release = [&](const uint8_t *data, size_t length) {
        ++calls;
        EXPECT_TRUE(data >= file.data() && length <= file.size() - size_t(data - file.data()));
    };
    ASSERT_EQ(EncodeElement(file.data(), file.size(), &plain), PATCH_OK);
    ASSERT_EQ(EncodeElement(file.data(), file.size(), &released, release), PATCH_OK);
    // At least two calls are required, one after scanning and at least one while encoding passes
    // over the bytes.
    EXPECT_GE(calls, 2u);
    WriteStream plainImage, releasedImage;
    ASSERT_TRUE(plain.CopyTo(&plainImage) && released.CopyTo(&releasedImage));
    // Passing a release callback must not change the encoded image.
    EXPECT_TRUE(contents(plainImage) == contents(releasedImage));
}

// A program of the fixture's kind whose code section is random bytes with calls into itself: runs
// of literal bytes of every length between references (and, on ARM, whatever branches the
// bytes hold).
Bytes codeProgram(ElfFixture f)
{
    Bytes code = randomBytes(20000, 5);
    // Each step is 6 + site % 23, so every 5-byte call is followed by 1 to 23 literal bytes before
    // the next one. The bound keeps the 4-byte displacement inside the buffer.
    for (size_t site = 0; site + 5 < code.size(); site += 6 + site % 23) {
        code[site] = 0xE8;
        // 0xE8 is the x86 call opcode with a 32-bit displacement measured from the end of the
        // instruction, site + 5. The target (site*31) % size always falls inside the code. For
        // example, at site 6 the target is 186 and the displacement is 186 − 11 = 175.
        putLittleEndian(&code, site + 1, 4, uint32_t(int64_t((site * 31) % code.size()) - int64_t(site + 5)));
    }
    // The section records the offset returned by add both as its file offset and as its address.
    const uint64_t at = f.add(code);
    f.mapWholeFile();
    f.sections.push_back({1, at, at, code.size()});
    return f.build();
}

// One generator builds a program for each fixture kind, so a single set of tests covers x64, x86
// and ARM ELF files.
INSTANTIATE_TEST_SUITE_P(Kinds, EncodeElementStreams,
                         ::testing::Values(ElementCase{"ElfX64", codeProgram(ElfFixture::x64())},
                                           ElementCase{"ElfX86", codeProgram(ElfFixture::x86())},
                                           ElementCase{"ElfArm", codeProgram(ElfFixture::arm())}),
                         [](const ::testing::TestParamInfo<ElementCase> &info) { return info.param.name; });

} // namespace
} // namespace mvpatch
