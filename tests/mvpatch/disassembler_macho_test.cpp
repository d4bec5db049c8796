// Tests of Mach-O recognition and disassembly: header and load command checks, the rel32 scan and hostile files.
#include "container.h"
#include "disassembler.h"
#include "disassembler_macho.h"
#include "ensemble.h"
#include "machofixture.h"
#include "programtext.h"
#include "testfiles.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace mvpatch {
namespace {

// Load address of the code segment in 64-bit and in 32-bit fixtures. The expected labels below are
// RVAs, so the base is taken off: a call ending at 0x100000405 or at 0x1405 is written R405.
constexpr uint64_t kBase64 = 0x100000000;
constexpr uint64_t kBase32 = 0x1000;
// Offsets of the first load command of a 64-bit image and of its fields.
constexpr uint64_t kCommand = 32;
// In a 64-bit segment command, the 8-byte file size lies 48 bytes in and the 4-byte section count
// lies 64 bytes in. They follow the command id, command size, 16-byte name, address, memory size
// and file offset.
constexpr uint64_t kSegmentFileSize = kCommand + 48;
constexpr uint64_t kSectionCount = kCommand + 64;

// Every test loads its image at the same base for its width. Callers may still edit segments,
// sections or the built bytes before parsing.
MachoFixture codeMacho(bool wide, const Bytes &code)
{
    return MachoFixture::withCode(wide, code, wide ? kBase64 : kBase32);
}

// ---- Header checks ----

struct HeaderCase {
    const char *name;
    // Each case builds its file afresh when run, so edits never leak from one case into another.
    std::function<Bytes()> make;
    const char *reason; // empty when the check passes
};

// Empty fixture. The cases carry all the data, and the instantiation names each test after its
// case.
class MachoHeader : public ::testing::TestWithParam<HeaderCase>
{
};

// Each case breaks one thing in an otherwise valid image and expects the reason of the first check
// that notices it. If the checks are reordered, a different reason shows up.
TEST_P(MachoHeader, ChecksInOrderWithReason)
{
    const Bytes file = GetParam().make();
    DisassemblerMacho d(file.data(), file.size());
    // ParseHeader must succeed exactly when the expected reason is empty.
    EXPECT_EQ(d.ParseHeader(), *GetParam().reason == 0);
    // EXPECT_STREQ treats null and "" as different, so a passing parse must leave failure_reason
    // as an empty string rather than null.
    EXPECT_STREQ(d.failure_reason(), GetParam().reason);
}

// Builds a valid image with 16 bytes of 0x90 as code, then lets the case overwrite raw bytes. It
// is used for damage the fixture model cannot express, such as sizes that disagree with the
// layout.
Bytes spoiled(bool wide, std::function<void(Bytes *)> spoil)
{
    Bytes file = codeMacho(wide, Bytes(16, 0x90)).build();
    spoil(&file);
    return file;
}

// Edits the fixture's segment model before build. The laid-out commands then agree with each other
// apart from the one changed field.
Bytes withSegments(bool wide, std::function<void(MachoFixture *)> change)
{
    MachoFixture f = codeMacho(wide, Bytes(16, 0x90));
    change(&f);
    return f.build();
}

// Raw header offsets used below: 4 holds the CPU type, 12 the file type and 16 the number of load
// commands, while kCommand + 4 is the first command's size. TooSmall keeps 31 bytes, one short of
// a 64-bit header. Bundle shows that a file type other than the object file can still pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, MachoHeader,
    ::testing::Values(
        HeaderCase{"Valid64", [] { return spoiled(true, [](Bytes *) {}); }, ""},
        HeaderCase{"Valid32", [] { return spoiled(false, [](Bytes *) {}); }, ""},
        HeaderCase{"TooSmall", [] { return spoiled(true, [](Bytes *f) { f->resize(31); }); }, "Too small"},
        HeaderCase{"BigEndianMagic",
                   [] { return spoiled(true, [](Bytes *f) { putLittleEndian(f, 0, 4, 0xCFFAEDFE); }); },
                   "Unknown magic type"},
        HeaderCase{"Arm64Cpu", [] { return spoiled(true, [](Bytes *f) { putLittleEndian(f, 4, 4, 0x0100000C); }); },
                   "unsupported cpu type"},
        HeaderCase{"X64CpuIn32BitImage",
                   [] { return spoiled(false, [](Bytes *f) { putLittleEndian(f, 4, 4, 0x01000007); }); },
                   "unsupported cpu type"},
        HeaderCase{"ObjectFile", [] { return spoiled(true, [](Bytes *f) { putLittleEndian(f, 12, 4, 1); }); },
                   "Unsupported filetype in header"},
        HeaderCase{"Bundle", [] { return spoiled(true, [](Bytes *f) { putLittleEndian(f, 12, 4, 8); }); }, ""},
        HeaderCase{"CommandPastEnd",
                   [] { return spoiled(true, [](Bytes *f) { putLittleEndian(f, kCommand + 4, 4, 0x100000); }); },
                   "file to small in load commands"},
        // A command of size 0 with a huge count would otherwise be walked billions of times.
        HeaderCase{"CommandSizeZeroHugeCount",
                   [] {
                       return spoiled(true, [](Bytes *f) {
                           // Header offset 16 holds the load command count, set here to the
                           // largest 32-bit value.
                           putLittleEndian(f, 16, 4, 0xFFFFFFFF);
                           putLittleEndian(f, kCommand + 4, 4, 0);
                       });
                   },
                   "load command too small"},
        HeaderCase{"CountPastLastCommandReadsZeroPadding",
                   [] { return spoiled(true, [](Bytes *f) { putLittleEndian(f, 16, 4, 0xFFFFFFFF); }); },
                   "load command too small"},
        HeaderCase{"Segment64In32BitImage",
                   [] { return withSegments(false, [](MachoFixture *f) { f->segments[0].wide = true; }); },
                   "LC_SEGMENT_64 not supported"},
        HeaderCase{"Segment32In64BitImage",
                   [] { return withSegments(true, [](MachoFixture *f) { f->segments[0].wide = false; }); },
                   "LC_SEGMENT not supported"},
        HeaderCase{"Segment64CommandTooSmall",
                   [] { return spoiled(true, [](Bytes *f) { putLittleEndian(f, kCommand + 4, 4, 71); }); },
                   "bad LC_SEGMENT_64"},
        HeaderCase{
            "SegmentPastEnd",
            [] { return spoiled(true, [](Bytes *f) { putLittleEndian(f, kSegmentFileSize, 8, f->size() + 1); }); },
            "segment too large"},
        HeaderCase{"SegmentRangeWraps32",
                   [] {
                       return withSegments(false, [](MachoFixture *f) {
                           // Offset 0xFFFFFF00 plus size 0x200 is 0x100000100, which wraps to
                           // 0x100 in 32 bits and would look in bounds. The case still expects
                           // "segment too large".
                           f->segments[0].file_offset = 0xFFFFFF00;
                           f->segments[0].file_size = 0x200;
                       });
                   },
                   "segment too large"},
        HeaderCase{"SegmentFileSizeOver32Bits",
                   [] { return withSegments(true, [](MachoFixture *f) { f->segments[0].file_size = 0x100000000; }); },
                   "overflow"},
        HeaderCase{"SectionCountHuge",
                   [] { return spoiled(true, [](Bytes *f) { putLittleEndian(f, kSectionCount, 4, 0xFFFFFFFF); }); },
                   "sections too small"},
        HeaderCase{
            "CodeSectionOutsideSegment",
            [] { return withSegments(true, [](MachoFixture *f) { f->segments[0].sections[0].address = 0x10; }); },
            "section larger than segment"},
        HeaderCase{"NoCodeSection",
                   [] { return withSegments(true, [](MachoFixture *f) { f->segments[0].sections[0].flags = 0; }); },
                   "Resource-only executables are not yet supported"},
        HeaderCase{
            "RebasedEndOver32Bits",
            [] {
                return withSegments(true, [](MachoFixture *f) {
                    // Rebased by kBase64, the added segment starts at 0xFFFFFF00 and runs for
                    // 0x200 bytes. Its end, 0x100000100, needs 33 bits, and its one section shares
                    // its start address.
                    f->segments.push_back({kBase64 + 0xFFFFFF00, 0x200, 0, 0, {{kBase64 + 0xFFFFFF00, 0, 0, 0}}, true});
                });
            },
            "overflow"}),
    [](const ::testing::TestParamInfo<HeaderCase> &info) { return info.param.name; });

// DetectExecutableType must take the kind from the magic. The length it reports must end with the
// last segment, not include bytes appended after it.
TEST(MachoRecognition, KindFollowsTheMagicAndTheLengthStopsAtTheLastSegment)
{
    for (bool wide : {false, true}) {
        Bytes file = codeMacho(wide, Bytes(16, 0x90)).build();
        const size_t built = file.size();
        // 64 trailing bytes that no segment covers.
        file.resize(built + 64, 0xEE);
        ExecutableType kind;
        size_t length;
        ASSERT_EQ(DetectExecutableType(file.data(), file.size(), &kind, &length), PATCH_OK);
        EXPECT_EQ(kind, wide ? EXE_MACHO_X64 : EXE_MACHO_X86);
        EXPECT_EQ(length, built);
    }
}

// The expected targets show that a segment without sections changes the rebasing only in 32-bit
// images.
TEST(MachoRecognition, SegmentsWithoutSectionsCountOnlyIn32BitImages)
{
    for (bool wide : {false, true}) {
        // A page-zero segment at address 0 before the code segment.
        MachoFixture f = codeMacho(wide, {0xE8, 0, 0, 0, 0, 0x90});
        // Inserted first: address 0, 0x1000 bytes of memory, no file bytes and no sections.
        f.segments.insert(f.segments.begin(), {0, 0x1000, 0, 0, {}, wide});
        const Bytes file = f.build();
        std::unique_ptr<DisassembledProgram> program;
        ASSERT_EQ(parse(file, &program), PATCH_OK);
        // Only the 32-bit image rebases by the page-zero segment's address 0.
        const uint64_t base = wide ? kBase64 : 0;
        // Worked numbers: 32-bit gives 0x1000 + 0x405 - 0 = 0x1405, and 64-bit gives 0x100000000 +
        // 0x405 - 0x100000000 = 0x405.
        const uint32_t target = static_cast<uint32_t>((wide ? kBase64 : kBase32) + 0x405 - base);
        // The call's zero displacement targets the byte right after it, so the first rel32 label
        // is that target.
        EXPECT_EQ(program->rel32_labels().begin()->first, target) << wide;
    }
}

// ---- The scan and the walk ----

struct ScanCase {
    const char *name;
    bool wide;
    Bytes code; // at file offset 0x400, RVA 0x400 after rebasing
    // Expected describe text after the 1024 header bytes and the first O. B<n> is a run of n
    // literal bytes, and R<hex> is a rel32 reference named by its target RVA.
    const char *program;
};

class MachoScan : public ::testing::TestWithParam<ScanCase>
{
};

// Parses the image and checks the exact label layout and that Mach-O programs report image base 0.
// The round trip must then reproduce every byte.
TEST_P(MachoScan, FindsExactlyTheReferencesTheRulesName)
{
    const ScanCase &c = GetParam();
    const Bytes file = codeMacho(c.wide, c.code).build();
    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(parse(file, &program), PATCH_OK);
    EXPECT_EQ(describe(*program), std::string("B1024 O ") + c.program);
    EXPECT_EQ(program->image_base(), 0u);
    program.reset();
    EXPECT_EQ(roundTrip(file), file);
}

// A target is the instruction's end plus its displacement. The call at 0x400 ends at 0x405, so
// 0xFFFFFBFB (minus 0x405) lands on 0, the header's start. A displacement of 0x01000000 lands on
// 0x1000405, past every segment, leaving B6. The LEA ends at 0x407. Cases with no reference show
// all code bytes as one literal run.
INSTANTIATE_TEST_SUITE_P(
    Cases, MachoScan,
    ::testing::Values(ScanCase{"Call64", true, {0xE8, 0, 0, 0, 0, 0x90}, "B1 R405 B1"},
                      ScanCase{"Call32", false, {0xE8, 0, 0, 0, 0, 0x90}, "B1 R405 B1"},
                      // Any segment address counts as a target, the header's included.
                      ScanCase{"CallBackToHeader", true, {0xE8, 0xFB, 0xFB, 0xFF, 0xFF, 0x90}, "B1 R0 B1"},
                      ScanCase{"CallPastSegments", true, {0xE8, 0, 0, 0, 1, 0x90}, "B6"},
                      ScanCase{"JnpNeverStarts", true, {0x0F, 0x8B, 0, 0, 0, 0, 0x90}, "B7"},
                      ScanCase{"LeaRip64", true, {0x48, 0x8D, 0x05, 0, 0, 0, 0, 0x90}, "B3 R407 B1"},
                      ScanCase{"LeaRipNotIn32", false, {0x48, 0x8D, 0x05, 0, 0, 0, 0, 0x90}, "B8"},
                      ScanCase{"IndirectJumpNotIn32", false, {0xFF, 0x25, 0, 0, 0, 0, 0x90}, "B7"}),
    [](const ::testing::TestParamInfo<ScanCase> &info) { return info.param.name; });

// A zero-size code section listed before the real one, at the same address, must add only an extra
// O. The real code is still scanned once.
TEST(MachoWalk, ZeroSizeCodeSectionIsTakenOnce)
{
    MachoFixture f = codeMacho(true, {0xE8, 0, 0, 0, 0, 0x90});
    // Address, size 0 and file offset 0x400: the same spot as the code section.
    f.segments[0].sections.insert(f.segments[0].sections.begin(), {kBase64 + 0x400, 0, 0x400});
    const Bytes file = f.build();
    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(parse(file, &program), PATCH_OK);
    EXPECT_EQ(describe(*program), "B1024 O O B1 R405 B1");
    program.reset();
    EXPECT_EQ(roundTrip(file), file);
}

// Bytes inside the segment but after the code section must stay one literal run.
TEST(MachoWalk, BytesAfterTheLastCodeSectionStayLiteral)
{
    MachoFixture f = codeMacho(false, {0xE8, 0, 0, 0, 0, 0x90});
    // Ten 0xCC bytes appended after the code.
    f.add(Bytes(10, 0xCC));
    // The segment grows to the fixture's whole size, so the appended bytes lie inside it but
    // outside every code section.
    f.segments[0].size = f.size();
    f.segments[0].file_size = f.size();
    const Bytes file = f.build();
    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(parse(file, &program), PATCH_OK);
    EXPECT_EQ(describe(*program), "B1024 O B1 R405 B1 B10");
    program.reset();
    EXPECT_EQ(roundTrip(file), file);
}

// ---- Hostile files ----

struct HostileCase {
    const char *name;
    // Edits the one-section 64-bit fixture so that the code section's file range leaves the file.
    std::function<void(MachoFixture *)> change;
};

class MachoHostile : public ::testing::TestWithParam<HostileCase>
{
};

// parse must report a failed disassembly and leave program null rather than hand back a partly
// built program.
TEST_P(MachoHostile, CodeSectionOutsideTheFileFailsDisassembly)
{
    MachoFixture f = codeMacho(true, {0xE8, 0, 0, 0, 0, 0x90});
    GetParam().change(&f);
    const Bytes file = f.build();
    std::unique_ptr<DisassembledProgram> program;
    EXPECT_EQ(parse(file, &program), PATCH_DISASSEMBLY_FAILED);
    EXPECT_EQ(program, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, MachoHostile,
                         ::testing::Values(HostileCase{"OffsetPastEnd",
                                                       [](MachoFixture *f) {
                                                           // File offset 0x100000 lies far past the end of the
                                                           // small image.
                                                           f->segments[0].sections[0].offset = 0x100000;
                                                       }},
                                           HostileCase{"SizePastEnd",
                                                       [](MachoFixture *f) {
                                                           // The segment grows to 0x100000, so the 0x10000-byte
                                                           // section still fits inside its segment.
                                                           f->segments[0].size = 0x100000;
                                                           f->segments[0].sections[0].size = 0x10000;
                                                       }},
                                           HostileCase{"RangeWraps32",
                                                       [](MachoFixture *f) {
                                                           f->segments[0].size = 0x100000;
                                                           // Offset 0xFFFFFFF0 plus size 0x20 is 0x100000010,
                                                           // which wraps to 0x10 in 32 bits.
                                                           f->segments[0].sections[0].offset = 0xFFFFFFF0;
                                                           f->segments[0].sections[0].size = 0x20;
                                                       }}),
                         [](const ::testing::TestParamInfo<HostileCase> &info) { return info.param.name; });

// ---- Fat files ----

TEST(MachoFat, ContainerWalksTheArchitecturesAndRestoresExactly)
{
    // 32-bit slice: a call at 0x400 to 0x405, then a call at 0x406 that ends at 0x40B, whose
    // displacement of -11 leads back to 0x400.
    const Bytes thin32 = codeMacho(false, {0xE8, 0, 0, 0, 0, 0x90, 0xE8, 0xF5, 0xFF, 0xFF, 0xFF}).build();
    const Bytes thin64 = codeMacho(true, {0x48, 0x8D, 0x05, 0, 0, 0, 0, 0xE8, 0, 0, 0, 0}).build();
    const Bytes fat = fatMacho({thin32, thin64});

    TempDir dir;
    writeFile(dir.file("fat"), fat);
    // Packing and then unpacking through files must restore the fat file byte for byte.
    ASSERT_TRUE(PackContainerFile(dir.file("fat"), dir.file("packed"), true));
    ASSERT_TRUE(UnpackContainerFile(dir.file("packed"), dir.file("restored")));
    EXPECT_EQ(readFile(dir.file("restored")), fat);
}

// Ensemble patches have no fat walk of their own: the generator finds and pairs the slices.
TEST(MachoFat, EnsembleGeneratorTransformsEverySlice)
{
    // Builds one version of the fat file, and versions differ only in displacement bytes. With 4,
    // the 32-bit call targets 0x409, and the 64-bit call at 0x407 targets 0x410. The trailing 0x90
    // bytes keep 0x410 inside the code.
    const auto version = [](uint8_t displacement) {
        const Bytes thin32 =
            codeMacho(false, {0xE8, displacement, 0, 0, 0, 0x90, 0xE8, 0xF5, 0xFF, 0xFF, 0xFF}).build();
        const Bytes thin64 =
            codeMacho(true, {0x48, 0x8D, 0x05, 0, 0, 0, 0, 0xE8, displacement, 0, 0, 0, 0x90, 0x90, 0x90, 0x90, 0x90})
                .build();
        return fatMacho({thin32, thin64});
    };
    const Bytes oldFile = version(0), newFile = version(4);
    ReadStream oldStream(oldFile.data(), oldFile.size()), newStream(newFile.data(), newFile.size());
    WriteStream patch;
    size_t transformations = 0;
    ASSERT_TRUE(GenerateEnsemblePatch(&oldStream, &newStream, &patch, EnsembleElements::Transformed, &transformations));
    // One transformation for each slice, since both slices changed.
    EXPECT_EQ(transformations, 2u);
    WriteStream out;
    ASSERT_EQ(ApplyEnsemblePatch(oldFile.data(), oldFile.size(), patch.Buffer(), patch.Length(), &out), PATCH_OK);
    // Applying the patch to the old file must give the new one exactly.
    EXPECT_TRUE(Bytes(out.Buffer(), out.Buffer() + out.Length()) == newFile);
}

} // namespace
} // namespace mvpatch
