// Tests of ARM and Thumb branch coding, the ARM branch scan and the ARM relocation table rule.
#include "container.h"
#include "disassembler.h"
#include "disassembler_elf32arm.h"
#include "elffixture.h"
#include "programtext.h"
#include "testfiles.h"

#include <gtest/gtest.h>

#include <memory>

namespace mvpatch {
namespace {

// ---- Compression and decompression ----

struct KnownCase {
    const char *name;
    uint32_t form;
    uint32_t value;
    uint32_t rva;
    uint16_t opcode;
    int32_t relative;
};

class ArmKnown : public ::testing::TestWithParam<KnownCase>
{
};

// Instructions whose targets are known from the instruction set, both ways.
TEST_P(ArmKnown, CompressesToItsOpcodeAndTargetAndBack)
{
    const KnownCase &c = GetParam();
    uint16_t opcode = 0;
    uint32_t relative = 0;
    ASSERT_TRUE(DisassemblerElf32ARM::Compress(c.form, c.value, c.rva, &opcode, &relative));
    EXPECT_EQ(opcode, c.opcode);
    EXPECT_EQ(static_cast<int32_t>(relative), c.relative);
    uint32_t value = 0;
    ASSERT_TRUE(DisassemblerElf32ARM::Decompress(c.form, opcode, relative, &value));
    EXPECT_EQ(value, c.value);
}

INSTANTIATE_TEST_SUITE_P(Cases, ArmKnown,
                         ::testing::Values(
                             // bne to itself: field -4, plus 4.
                             KnownCase{"ThumbBneToSelf", ARM_THUMB_BCOND, 0xD1FE, 0x1000, 0x10D1, 0},
                             KnownCase{"ThumbBForward", ARM_THUMB_B, 0xE002, 0x1000, 0x201C, 8},
                             KnownCase{"ThumbBToSelf", ARM_THUMB_B, 0xE7FE, 0x1000, 0x201C, 0},
                             // bl to itself: field -8, plus 8.
                             KnownCase{"ArmBlToSelf", ARM_B, 0xEBFFFFFE, 0x1000, 0x30EB, 0},
                             KnownCase{"ArmBneForward", ARM_B, 0x1A000010, 0x1000, 0x301A, 0x48},
                             // bl +4: S 0, J1 J2 1 so I1 I2 0, imm11 2.
                             KnownCase{"Thumb2BlForward", ARM_THUMB2_BL, 0xF000F802, 0x1000, 0x44F7, 8},
                             KnownCase{"Thumb2BlBackward", ARM_THUMB2_BL, 0xF7FFFFFE, 0x1000, 0x44F7, 0},
                             // blx from a halfword that is not word aligned lands 2 bytes lower.
                             KnownCase{"Thumb2BlxUnaligned", ARM_THUMB2_BL, 0xF000E802, 0x1002, 0x42F6, 6},
                             KnownCase{"Thumb2BlxAligned", ARM_THUMB2_BL, 0xF000E802, 0x1004, 0x44F6, 8},
                             KnownCase{"Thumb2BWide", ARM_THUMB2_BL, 0xF000B802, 0x1002, 0x44F5, 8},
                             KnownCase{"Thumb2BeqWide", ARM_THUMB2_BCOND, 0xF0008000, 0x1000, 0x5000, 4},
                             KnownCase{"Thumb2BneWideBackward", ARM_THUMB2_BCOND, 0xF47FAFFE, 0x1000, 0x5001, 0}),
                         [](const ::testing::TestParamInfo<KnownCase> &info) { return info.param.name; });

struct RangeCase {
    const char *name;
    uint32_t form;
    uint32_t base;   // an instruction of the form, displacement bits zero
    uint32_t rva;    // where it sits
    int64_t lowest;  // the smallest displacement the form holds
    int64_t highest; // the largest
    uint32_t step;   // displacements the form can hold are this far apart
};

class ArmRange : public ::testing::TestWithParam<RangeCase>
{
};

uint32_t rebuild(const RangeCase &c, uint16_t opcode, int64_t displacement, uint16_t *again, uint32_t *relative)
{
    uint32_t value = 0;
    EXPECT_TRUE(DisassemblerElf32ARM::Decompress(c.form, opcode, static_cast<uint32_t>(displacement), &value));
    EXPECT_TRUE(DisassemblerElf32ARM::Compress(c.form, value, c.rva, again, relative));
    return value;
}

TEST_P(ArmRange, RoundTripsAtTheEdgesOfItsDisplacementRangeAndNotBeyond)
{
    const RangeCase &c = GetParam();
    uint16_t opcode = 0;
    uint32_t ignored = 0;
    ASSERT_TRUE(DisassemblerElf32ARM::Compress(c.form, c.base, c.rva, &opcode, &ignored));
    for (int64_t d :
         {c.lowest, c.lowest + c.step, c.highest - c.step, c.highest, int64_t(0) + (c.lowest < 0 ? 8 : 0)}) {
        uint16_t again = 0;
        uint32_t relative = 0;
        const uint32_t value = rebuild(c, opcode, d, &again, &relative);
        EXPECT_EQ(again, opcode) << d;
        EXPECT_EQ(static_cast<int32_t>(relative), d) << d;
        uint32_t same = 0;
        ASSERT_TRUE(DisassemblerElf32ARM::Decompress(c.form, again, relative, &same));
        EXPECT_EQ(same, value) << d;
    }
    // One step past either edge wraps around to the other end.
    for (int64_t d : {c.lowest - c.step, c.highest + c.step}) {
        uint16_t again = 0;
        uint32_t relative = 0;
        rebuild(c, opcode, d, &again, &relative);
        EXPECT_EQ(again, opcode);
        EXPECT_NE(static_cast<int32_t>(relative), d) << d;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ArmRange,
    ::testing::Values(RangeCase{"ThumbCond", ARM_THUMB_BCOND, 0xD100, 0x1000, -256 + 4, 254 + 4, 2},
                      RangeCase{"Thumb", ARM_THUMB_B, 0xE000, 0x1000, -2048 + 4, 2046 + 4, 2},
                      RangeCase{"Arm", ARM_B, 0xEB000000, 0x1000, -(int64_t(1) << 25) + 8, (1 << 25) - 4 + 8, 4},
                      RangeCase{"Thumb2Bl", ARM_THUMB2_BL, 0xF000D000, 0x1000, -(int64_t(1) << 24) + 4,
                                (1 << 24) - 2 + 4, 2},
                      RangeCase{"Thumb2BlxUnaligned", ARM_THUMB2_BL, 0xF000C000, 0x1002, -(int64_t(1) << 24) + 2,
                                (1 << 24) - 2 + 2, 2},
                      RangeCase{"Thumb2CondWide", ARM_THUMB2_BCOND, 0xF0C08000, 0x1000, -(int64_t(1) << 20) + 4,
                                (1 << 20) - 2 + 4, 2}),
    [](const ::testing::TestParamInfo<RangeCase> &info) { return info.param.name; });

TEST(ArmForms, SizesAndFormsAboveFourFail)
{
    EXPECT_EQ(DisassemblerElf32ARM::FormSize(ARM_THUMB_BCOND), 2);
    EXPECT_EQ(DisassemblerElf32ARM::FormSize(ARM_THUMB_B), 2);
    EXPECT_EQ(DisassemblerElf32ARM::FormSize(ARM_B), 4);
    EXPECT_EQ(DisassemblerElf32ARM::FormSize(ARM_THUMB2_BL), 4);
    EXPECT_EQ(DisassemblerElf32ARM::FormSize(ARM_THUMB2_BCOND), 4);
    EXPECT_EQ(DisassemblerElf32ARM::FormSize(5), 0xFFFF);
    uint16_t opcode;
    uint32_t value;
    EXPECT_FALSE(DisassemblerElf32ARM::Compress(5, 0, 0, &opcode, &value));
    EXPECT_FALSE(DisassemblerElf32ARM::Decompress(5, 0x6000, 0, &value));
}

// ---- The branch scan ----

Bytes armCodeFile(const Bytes &code)
{
    ElfFixture f = ElfFixture::arm();
    const uint64_t at = f.add(code);
    f.mapWholeFile();
    f.sections.push_back({1, at, at, code.size()});
    return f.build();
}

std::string describeCode(const DisassembledProgram &program)
{
    const std::string all = describe(program);
    const size_t first = all.find("O ") + 2;
    const size_t last = all.rfind(' ');
    return all.substr(first, last - first);
}

struct ScanCase {
    const char *name;
    Bytes code; // placed at offset and address 0x100
    const char *program;
};

class ArmScan : public ::testing::TestWithParam<ScanCase>
{
};

TEST_P(ArmScan, FindsExactlyTheBranchesTheRulesName)
{
    const ScanCase &c = GetParam();
    const Bytes file = armCodeFile(c.code);
    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(parse(file, &program), PATCH_OK);
    EXPECT_EQ(program->kind(), EXE_ELF_32_ARM);
    EXPECT_EQ(describeCode(*program), c.program);
    EXPECT_EQ(roundTrip(file), file);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArmScan,
    ::testing::Values(ScanCase{"ThumbCond", {0xFE, 0xD1, 0x00, 0x00}, "M100 B2"},
                      // Found by the scan, but the walk takes a reference only when three bytes
                      // follow its start before the section ends.
                      ScanCase{"ThumbCondInLastThreeBytesStaysBytes", {0xFE, 0xD1, 0x00}, "B3"},
                      ScanCase{"ThumbCondTwoBytesBeforeEnd", {0x00, 0x00, 0xFE, 0xD1}, "B4"},
                      ScanCase{"ThumbBranch", {0x02, 0xE0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "M108 B7"},
                      ScanCase{"ArmBlAligned", {0xFE, 0xFF, 0xFF, 0xEB, 0x00}, "M100 B1"},
                      // After a halfword that is no branch the position is not word aligned: ARM is not tried.
                      ScanCase{
                          "ArmBlAfterOddHalfword", {0x00, 0x00, 0xFE, 0xFF, 0xFF, 0xEB, 0x00, 0x00, 0x00, 0x00}, "B10"},
                      ScanCase{"ArmBlNeedsFiveBytes", {0xFE, 0xFF, 0xFF, 0xEB}, "B4"},
                      ScanCase{"Thumb2Bl", {0x00, 0xF0, 0x02, 0xF8, 0x00, 0x00, 0x00, 0x00}, "M108 B4"},
                      ScanCase{"Thumb2BlxAtHalfword", {0x00, 0x00, 0x00, 0xF0, 0x02, 0xE8, 0x00, 0x00}, "B2 M108 B2"},
                      ScanCase{"Thumb2CondWide", {0x00, 0xF0, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00}, "M104 B4"},
                      // A branch far outside every segment is skipped halfword by halfword.
                      ScanCase{"TargetOutsideSegments", {0xFF, 0xFF, 0x7F, 0xEA, 0x00, 0x00, 0x00, 0x00}, "B8"},
                      // A branch right after a recorded one: the aligned flag is set again.
                      ScanCase{"ArmAfterThumb", {0xFE, 0xD1, 0xFE, 0xFF, 0xFF, 0xEB, 0x00, 0x00}, "M100 M102 B2"}),
    [](const ::testing::TestParamInfo<ScanCase> &info) { return info.param.name; });

TEST(ArmScan, BlxFromHalfwordCarriesAdjustTwoInItsOpcode)
{
    const Bytes file = armCodeFile({0x00, 0x00, 0x00, 0xF0, 0x02, 0xE8, 0x00, 0x00});
    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(parse(file, &program), PATCH_OK);
    bool found = false;
    for (size_t i = 0; i < program->InsnCount(); ++i) {
        const Insn &insn = *program->InsnAt(i);
        if (insn.op() == InsnOp::Rel32Arm) {
            EXPECT_EQ(insn.armOpcode() & 0x700, 0x200);
            EXPECT_EQ(insn.value, 4u);
            found = true;
        }
    }
    EXPECT_TRUE(found);
}

TEST(ArmScan, TargetsUsedSixTimesKeepTheirLabelAfterTrimming)
{
    for (int uses : {5, 6}) {
        Bytes code;
        // bl to 0x100 from 0x100, 0x104, ...: displacement -4 * i.
        for (int i = 0; i < uses; ++i) {
            const uint32_t word = 0xEB000000 | ((uint32_t(-4 * i - 8) >> 2) & 0xFFFFFF);
            code.insert(code.end(), {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)});
        }
        code.push_back(0);
        const Bytes file = armCodeFile(code);
        std::unique_ptr<DisassembledProgram> program;
        ASSERT_EQ(parse(file, &program), PATCH_OK);
        ASSERT_EQ(program->rel32_labels().at(0x100).count, uses);
        ASSERT_EQ(TrimLabels(program.get()), PATCH_OK);
        EXPECT_EQ(program->rel32_labels().count(0x100), uses > 5 ? 1u : 0u);
        EXPECT_EQ(roundTrip(file), file) << uses;
    }
}

// ---- The relocation table ----

// An ARM file with one relocation section first and a code section holding two absolute values.
struct ArmRelocFile {
    ElfFixture f = ElfFixture::arm();
    uint64_t text = 0;
    uint64_t rel = 0;
};

// entries: (offset within the code section, type).
ArmRelocFile armRelocFile(const std::vector<std::pair<uint32_t, uint32_t>> &entries)
{
    ArmRelocFile r;
    r.rel = r.f.add(Bytes(entries.size() * 8));
    r.text = r.f.add({0x00, 0x00, 0x00, 0x00, 0x10, 0x01, 0, 0, 0x20, 0x01, 0, 0});
    for (size_t i = 0; i < entries.size(); ++i) {
        putLittleEndian(&r.f.contents, r.rel - ElfFixture::kContents + 8 * i, 4, r.text + entries[i].first);
        putLittleEndian(&r.f.contents, r.rel - ElfFixture::kContents + 8 * i + 4, 4, entries[i].second);
    }
    r.f.mapWholeFile();
    r.f.sections.push_back({9, r.rel, r.rel, entries.size() * 8, 8});
    r.f.sections.push_back({1, r.text, r.text, 12});
    return r;
}

struct RelocCase {
    const char *name;
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    const char *table;     // what the relocation section turned into
    size_t droppedEntries; // left out of the program by a failed comparison
    const char *code = " O B4 A110 A120";
};

class ArmRelocations : public ::testing::TestWithParam<RelocCase>
{
};

TEST_P(ArmRelocations, SkipThenMatch)
{
    const RelocCase &c = GetParam();
    const ArmRelocFile r = armRelocFile(c.entries);
    const Bytes file = r.f.build();
    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(parse(file, &program), PATCH_OK);
    const std::string all = describe(*program);
    const std::string tail = c.code + (" B" + std::to_string(file.size() - (r.text + 12)));
    EXPECT_EQ(all, std::string("B256") + c.table + tail);
    program.reset();

    const Bytes reassembled = roundTrip(file);
    EXPECT_EQ(reassembled.size() + 8 * c.droppedEntries, file.size());
    if (c.droppedEntries == 0) {
        EXPECT_EQ(reassembled, file);
    }

    // The container's final difference restores what the program left out.
    TempDir dir;
    writeFile(dir.file("in"), file);
    ASSERT_TRUE(PackContainerFile(dir.file("in"), dir.file("packed"), true));
    ASSERT_TRUE(UnpackContainerFile(dir.file("packed"), dir.file("out")));
    EXPECT_EQ(readFile(dir.file("out")), file);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArmRelocations,
    ::testing::Values(RelocCase{"WholeTableMatches", {{4, 23}, {8, 23}}, " T", 0},
                      // Entries before the first absolute reference stay bytes and the rest still earns the marker.
                      RelocCase{"LeadingEntriesSkipped", {{0, 22}, {0, 21}, {4, 23}, {8, 23}}, " B16 T", 0},
                      RelocCase{"TrailingEntriesStayBytes", {{4, 23}, {8, 23}, {0, 22}}, " T B8", 0},
                      // The compared entries are passed over, the mismatching one too; no marker.
                      RelocCase{"MismatchDropsComparedEntries", {{4, 23}, {0, 22}, {8, 23}}, " B8", 2},
                      RelocCase{"NoAbsoluteReferences", {{0, 22}, {4, 2}}, " B16", 0, " O B12"}),
    [](const ::testing::TestParamInfo<RelocCase> &info) { return info.param.name; });

TEST(ArmRelocations, MoreReferencesThanEntriesKeepsTheSectionAsBytes)
{
    // Two relocation sections of one entry each: neither can hold both references.
    ElfFixture f = ElfFixture::arm();
    const uint64_t first = f.add(Bytes(8));
    const uint64_t second = f.add(Bytes(8));
    const uint64_t text = f.add({0x10, 0x01, 0, 0, 0x20, 0x01, 0, 0, 0});
    for (const auto &entry : {std::make_pair(first, text), std::make_pair(second, text + 4)}) {
        putLittleEndian(&f.contents, entry.first - ElfFixture::kContents, 4, entry.second);
        putLittleEndian(&f.contents, entry.first - ElfFixture::kContents + 4, 4, 23);
    }
    f.mapWholeFile();
    f.sections.push_back({9, first, first, 8, 8});
    f.sections.push_back({9, second, second, 8, 8});
    f.sections.push_back({1, text, text, 9});
    const Bytes file = f.build();
    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(parse(file, &program), PATCH_OK);
    EXPECT_EQ(describe(*program).substr(0, 28), "B256 B8 B8 O A110 A120 B1 B1");
    program.reset();
    EXPECT_EQ(roundTrip(file), file);
}

} // namespace
} // namespace mvpatch
