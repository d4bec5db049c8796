// Tests of PE recognition and disassembly: header checks, the rel32 scan, base relocations and hostile files.
#include "capturelog.h"
#include "disassembler.h"
#include "disassembler_win32.h"
#include "pefixture.h"
#include "programtext.h"
#include "testfiles.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace mvpatch {
namespace {

// A PE with one ".text" section at 0x1000 holding code.
PeFixture codePe(bool plus, const Bytes &code)
{
    // PE32+ and PE32 fixtures differ in header layout and image base. The tests reach the code
    // section as sections[0].
    PeFixture f = plus ? PeFixture::pe32Plus() : PeFixture::pe32();
    f.sections.push_back({".text", 0x1000, code});
    return f;
}

// ---- Header checks ----

struct HeaderCase {
    const char *name;
    bool plus;     // the file is PE32+
    bool x64Class; // checked by DisassemblerWin32X64
    // Overwrites raw bytes of the built file to break one header field.
    std::function<void(Bytes *)> spoil;
    const char *reason; // empty when the check passes
};

// Empty fixture. The cases carry all the data.
class PeHeader : public ::testing::TestWithParam<HeaderCase>
{
};

// Parses the header with the class the case picks. It expects either the first failing check's
// reason or success with an empty reason.
TEST_P(PeHeader, ChecksInOrderWithReason)
{
    const HeaderCase &c = GetParam();
    Bytes file = codePe(c.plus, Bytes(32, 0x90)).build();
    c.spoil(&file);
    std::unique_ptr<Disassembler> d;
    // The class is chosen apart from the file's format, so a PE32 image can be handed to the x64
    // class and the reverse.
    if (c.x64Class)
        d.reset(new DisassemblerWin32X64(file.data(), file.size()));
    else
        d.reset(new DisassemblerWin32X86(file.data(), file.size()));
    EXPECT_EQ(d->ParseHeader(), *c.reason == 0);
    // failure_reason is compared as a string, so on success it must be an empty string rather than
    // null.
    EXPECT_STREQ(d->failure_reason(), c.reason);
}

// Short name for putLittleEndian that keeps the case list readable.
void put(Bytes *f, uint64_t at, size_t width, uint64_t value)
{
    putLittleEndian(f, at, width, value);
}

// File offsets of the PE signature and of the optional header in the fixture. The COFF fields used
// below are kPe + 6, the section count, and kPe + 20, the optional header's size.
constexpr uint64_t kPe = PeFixture::kPe;
constexpr uint64_t kOpt = PeFixture::kOptional;
// The optional header of a PE32 file ends 224 bytes after it starts; its directories start at 96.
constexpr uint64_t kDirs32 = kOpt + 96;

// Offset 60 of the MZ header holds the PE header's file offset. PeHeaderReachesEnd puts it at an
// 8-aligned offset at most 24 bytes from the end, and Misaligned moves it 4 bytes off. kOpt + 224
// is the first section's name in a PE32 file, so bytes 1 and 5 there spoil ".text" and its
// terminating zero. kDirs32 + 8 * 2 + 4 is the size field of directory 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, PeHeader,
    ::testing::Values(
        HeaderCase{"Valid32", false, false, [](Bytes *) {}, ""},
        HeaderCase{"Valid64", true, true, [](Bytes *) {}, ""},
        HeaderCase{"TooSmall", false, false, [](Bytes *f) { f->resize(63); }, "Too small"},
        HeaderCase{"NotMz", false, false, [](Bytes *f) { (*f)[1] = 'X'; }, "Not MZ"},
        HeaderCase{"PeOffsetZero", false, false, [](Bytes *f) { put(f, 60, 4, 0); }, "Bad offset to PE header"},
        HeaderCase{"PeOffsetPastEnd", false, false, [](Bytes *f) { put(f, 60, 4, f->size()); },
                   "Bad offset to PE header"},
        HeaderCase{"PeHeaderReachesEnd", false, false, [](Bytes *f) { put(f, 60, 4, (f->size() - 24) & ~7u); },
                   "Bad offset to PE header"},
        HeaderCase{"PeOffsetHuge", false, false, [](Bytes *f) { put(f, 60, 4, 0xFFFFFFF8); },
                   "Bad offset to PE header"},
        HeaderCase{"Misaligned", false, false, [](Bytes *f) { put(f, 60, 4, kPe + 4); }, "Misaligned PE header"},
        HeaderCase{"NoSignature", false, false, [](Bytes *f) { (*f)[kPe + 1] = 'F'; }, "no PE signature"},
        HeaderCase{"OptionalPastEnd", false, false, [](Bytes *f) { put(f, kPe + 20, 2, 0xFFFF); },
                   "optional header past end of file"},
        HeaderCase{"OptionalNoMagic", false, false, [](Bytes *f) { put(f, kPe + 20, 2, 1); },
                   "optional header no magic"},
        HeaderCase{"UnrecognizedMagic", false, false, [](Bytes *f) { put(f, kOpt, 2, 0x107); }, "unrecognized magic"},
        HeaderCase{"OptionalTooShort32", false, false, [](Bytes *f) { put(f, kPe + 20, 2, 95); },
                   "optional header too short"},
        HeaderCase{"OptionalTooShort64", true, true, [](Bytes *f) { put(f, kPe + 20, 2, 111); },
                   "optional header too short"},
        // 16 directories claimed, but the header ends inside directory 5.
        HeaderCase{"DirectoriesInconsistent", false, false, [](Bytes *f) { put(f, kPe + 20, 2, 96 + 5 * 8); },
                   "malformed data directory"},
        HeaderCase{"DirectoryTooBig", false, false, [](Bytes *f) { put(f, kDirs32 + 8 * 2 + 4, 4, 0x10001); },
                   "malformed data directory"},
        HeaderCase{"DirectoryBeyondCountIsIgnored", false, false,
                   [](Bytes *f) {
                       // kDirs32 - 4 holds the number of directories, cut to 2 here, so the
                       // oversized directory 2 written next lies past the count.
                       put(f, kDirs32 - 4, 4, 2);
                       put(f, kDirs32 + 8 * 2 + 4, 4, 0x10001);
                   },
                   ""},
        HeaderCase{"SectionTablePastEnd", false, false, [](Bytes *f) { put(f, kPe + 6, 2, 0xFFFF); },
                   "section table past end of file"},
        HeaderCase{"Pe32ToX64Class", false, true, [](Bytes *) {}, "32 bit executables are not supported by this disassembler"},
        HeaderCase{"Pe32PlusToX86Class", true, false, [](Bytes *) {},
                   "64 bit executables are not supported by this disassembler"},
        HeaderCase{"NoTextSection", false, false, [](Bytes *f) { (*f)[kOpt + 224 + 1] = 'd'; },
                   "Resource-only executables are not yet supported"},
        // ".text" must be followed by a zero byte.
        HeaderCase{"TextPrefixOnly", false, false, [](Bytes *f) { (*f)[kOpt + 224 + 5] = 'x'; },
                   "Resource-only executables are not yet supported"}),
    [](const ::testing::TestParamInfo<HeaderCase> &info) { return info.param.name; });

TEST(PeHeader, DirectoryEntryReadingPastTheFileEndFailsOnlyThen)
{
    // An optional header that ends 4 bytes into directory 14's entry, with the file ending right after it.
    PeFixture f = PeFixture::pe32();
    Bytes file = f.build();
    // 96 + 14 * 8 + 4 = 212. Directory 14's entry starts at 208 and would end at 216.
    const uint64_t optionalSize = 96 + 14 * 8 + 4;
    put(&file, kPe + 20, 2, optionalSize);
    // The file ends at kOpt + 213, three bytes short of the entry's end at kOpt + 216.
    file.resize(kOpt + optionalSize + 1);
    DisassemblerWin32X86 tight(file.data(), file.size());
    EXPECT_FALSE(tight.ParseHeader());
    EXPECT_STREQ(tight.failure_reason(), "malformed data directory");
    // With the whole entry inside the file the directories pass (and the missing ".text" fails).
    file.resize(kOpt + optionalSize + 8);
    DisassemblerWin32X86 roomy(file.data(), file.size());
    EXPECT_FALSE(roomy.ParseHeader());
    EXPECT_STREQ(roomy.failure_reason(), "Resource-only executables are not yet supported");
}

// Each class must accept only its own magic. The reported length must end with the last section,
// not with the file.
TEST(PeRecognition, EachClassTakesItsOwnMagicAndTheLengthStopsAtTheLastSection)
{
    for (bool plus : {false, true}) {
        Bytes file = codePe(plus, Bytes(32, 0x90)).build();
        const size_t built = file.size();
        file.resize(built + 100, 0xEE); // an overlay the sections do not name
        ExecutableType kind;
        size_t length;
        ASSERT_EQ(DetectExecutableType(file.data(), file.size(), &kind, &length), PATCH_OK);
        EXPECT_EQ(kind, plus ? EXE_WIN_32_X64 : EXE_WIN_32_X86);
        EXPECT_EQ(length, built);
    }
}

// ---- The rel32 scan ----

struct ScanCase {
    const char *name;
    bool plus;
    Bytes code; // the ".text" section at RVA 0x1000
    const char *program;
    // Most cases leave this at 0. CallInsideVirtualSize sets 0x100 so that a target past the six
    // raw code bytes still falls inside the section.
    uint32_t virtual_size = 0;
};

class PeScan : public ::testing::TestWithParam<ScanCase>
{
};

// Parses, checks the exact labels after the 512 header bytes and the fixture's default image base
// for each format, then requires an exact round trip.
TEST_P(PeScan, FindsExactlyTheReferencesTheRulesName)
{
    const ScanCase &c = GetParam();
    PeFixture f = codePe(c.plus, c.code);
    f.sections[0].virtual_size = c.virtual_size;
    const Bytes file = f.build();
    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(parse(file, &program), PATCH_OK);
    EXPECT_EQ(describe(*program), std::string("B512 O ") + c.program);
    EXPECT_EQ(program->image_base(), c.plus ? 0x140000000u : 0x400000u);
    program.reset();
    EXPECT_EQ(roundTrip(file), file);
}

// A target is the instruction's end plus its displacement. JumpBack's E9 at 0x1001 ends at 0x1006,
// and -6 gives 0x1000. The indirect call ends at 0x1006, and 0x1000 gives R2006. The LEA ends at
// 0x1007, so 0x2000 gives R3007 while 0x10000 gives 0x11007, past the image. In CallNeedsFiveBytes
// only four bytes remain from the E8 onward.
INSTANTIATE_TEST_SUITE_P(
    Cases, PeScan,
    ::testing::Values(ScanCase{"Call", false, {0xE8, 0, 0, 0, 0, 0x90}, "B1 R1005 B1"},
                      ScanCase{"JumpBack", true, {0x90, 0xE9, 0xFA, 0xFF, 0xFF, 0xFF}, "B2 R1000"},
                      ScanCase{"Jz", false, {0x0F, 0x84, 0, 0, 0, 0, 0x90}, "B2 R1006 B1"},
                      ScanCase{"JpNeverStarts", false, {0x0F, 0x8A, 0, 0, 0, 0}, "B6"},
                      // Targets of plain branches must stay inside the section.
                      ScanCase{"CallOutsideSection", false, {0xE8, 0x10, 0, 0, 0, 0x90}, "B6"},
                      ScanCase{"CallInsideVirtualSize", false, {0xE8, 0x10, 0, 0, 0, 0x90}, "B1 R1015 B1", 0x100},
                      // RIP-relative operands only need to stay inside the image, and only on x64.
                      ScanCase{"IndirectCallX64", true, {0xFF, 0x15, 0, 0x10, 0, 0}, "B2 R2006"},
                      ScanCase{"IndirectCallX86", false, {0xFF, 0x15, 0, 0x10, 0, 0}, "B6"},
                      ScanCase{"LeaRipX64", true, {0x48, 0x8D, 0x05, 0, 0x20, 0, 0}, "B3 R3007"},
                      ScanCase{"RipPastImage", true, {0x48, 0x8D, 0x05, 0, 0, 1, 0}, "B7"},
                      ScanCase{"CallNeedsFiveBytes", false, {0x90, 0x90, 0xE8, 0, 0, 0}, "B6"}),
    [](const ::testing::TestParamInfo<ScanCase> &info) { return info.param.name; });

// ---- Base relocations ----

// Code at 0x1000 holding an absolute address at offset 4 (8 bytes wide on x64), then a call.
PeFixture relocatedPe(bool plus)
{
    // Four 0x90 bytes, eight zero bytes for the pointer, a call at offset 12 and a final 0x90.
    Bytes code = {0x90, 0x90, 0x90, 0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0xE8, 0, 0, 0, 0, 0x90};
    PeFixture f = codePe(plus, code);
    // The pointer names RVA 0x1010 as an absolute address, image base included.
    putLittleEndian(&f.sections[0].data, 4, plus ? 8 : 4, f.image_base + 0x1010);
    // One relocation at RVA 0x1004, with its table at RVA 0x2000. In the PE format, type 3 is the
    // 32-bit base relocation and type 10 the 64-bit one. The tests below find the table in
    // sections[1].
    f.addRelocations(0x2000, {0x1004}, plus ? 10 : 3);
    return f;
}

TEST(PeRelocations, TableBecomesMarkerAndIsRegeneratedExactly)
{
    for (bool plus : {false, true}) {
        const Bytes file = relocatedPe(plus).build();
        std::unique_ptr<DisassembledProgram> program;
        // In both widths the call at 0x100C ends at 0x1011. The pointer's label is RVA 0x1010,
        // with the image base taken off.
        ASSERT_EQ(parse(file, &program), PATCH_OK);
        // The high half of a 64-bit pointer stays literal.
        EXPECT_EQ(describe(*program), "B512 O B4 A1010 B5 R1011 B1 B14 O P") << plus;
        program.reset();
        EXPECT_EQ(roundTrip(file), file) << plus;
    }
}

TEST(PeRelocations, CallWhoseDisplacementOverlapsAnAbsoluteReferenceIsNotOne)
{
    // E8 at 0x1000 with its displacement over the absolute reference at 0x1002.
    PeFixture f = codePe(false, {0xE8, 0, 0, 0, 0, 0, 0x90, 0x90, 0xE8, 0, 0, 0, 0, 0x90});
    // The pointer covers bytes 2 to 5, three of the first call's four displacement bytes.
    putLittleEndian(&f.sections[0].data, 2, 4, f.image_base + 0x1000);
    f.addRelocations(0x2000, {0x1002}, 3);
    const Bytes file = f.build();
    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(parse(file, &program), PATCH_OK);
    // Only the first 32 characters are compared, from the code section through the O of the next
    // section. The first E8 stays a plain byte. The second call, at 0x1008, ends at 0x100d, and
    // labels print in lowercase hex.
    EXPECT_EQ(describe(*program).substr(0, 32), "B512 O B2 A1000 B3 R100d B1 B2 O");
    program.reset();
    EXPECT_EQ(roundTrip(file), file);
}

TEST(PeRelocations, PaddingEntriesYieldNothing)
{
    // One block of size 12: 0x3004 and a zero entry.
    PeFixture f = codePe(false, Bytes(16, 0x90));
    // A pointer to RVA 0x1008 at offset 4 of the code.
    putLittleEndian(&f.sections[0].data, 4, 4, f.image_base + 0x1008);
    f.addRelocations(0x2000, {0x1004}, 3);
    const Bytes file = f.build();
    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(parse(file, &program), PATCH_OK);
    // Only the real entry becomes a label; the zero entry yields nothing.
    EXPECT_EQ(program->abs32_labels().size(), 1u);
    EXPECT_EQ(describe(*program), "B512 O B4 A1008 B8 O P");
}

// ---- Hostile files ----

struct HostileCase {
    const char *name;
    std::function<Bytes()> make;
    // Expected parse result. A program is expected only with PATCH_OK.
    PatchStatus status;
};

class PeHostile : public ::testing::TestWithParam<HostileCase>
{
};

TEST_P(PeHostile, FailsCleanlyWithItsStatus)
{
    const Bytes file = GetParam().make();
    std::unique_ptr<DisassembledProgram> program;
    EXPECT_EQ(parse(file, &program), GetParam().status);
    // A program must be handed back exactly when the status is PATCH_OK.
    EXPECT_EQ(program != nullptr, GetParam().status == PATCH_OK);
}

// File offset of section header i. The table holds 40-byte headers, with the raw data size at +16
// and its file offset at +20.
uint64_t sectionEntry(const PeFixture &f, size_t i)
{
    return f.sectionTable() + 40 * i;
}

// The relocated PE32 with one field of its single relocation block replaced.
Bytes withBlockField(uint64_t field, uint32_t value)
{
    const PeFixture f = relocatedPe(false);
    Bytes file = f.build();
    // rawOffset(1) is where the relocation section's bytes start. Field 4 is the block's size, and
    // field 8 covers its first two 2-byte entries.
    put(&file, f.rawOffset(1) + field, 4, value);
    return file;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeHostile,
    ::testing::Values(
        HostileCase{"Valid", [] { return relocatedPe(false).build(); }, PATCH_OK},
        HostileCase{"RawDataPastEnd",
                    [] {
                        const PeFixture f = codePe(false, Bytes(16, 0x90));
                        Bytes file = f.build();
                        // Raw data size 0x100000, far beyond the file.
                        put(&file, sectionEntry(f, 0) + 16, 4, 0x100000);
                        return file;
                    },
                    PATCH_DISASSEMBLY_FAILED},
        // Offset plus size wraps around 32 bits to a small number.
        HostileCase{"RawRangeWraps",
                    [] {
                        const PeFixture f = codePe(false, Bytes(16, 0x90));
                        Bytes file = f.build();
                        put(&file, sectionEntry(f, 0) + 16, 4, 0x100);
                        // 0xFFFFFF80 + 0x100 = 0x100000080, which wraps to 0x80 in 32 bits.
                        put(&file, sectionEntry(f, 0) + 20, 4, 0xFFFFFF80);
                        return file;
                    },
                    PATCH_DISASSEMBLY_FAILED},
        HostileCase{"RelocationsUnmapped",
                    [] {
                        PeFixture f = relocatedPe(false);
                        f.relocations_rva = 0x9000;
                        return f.build();
                    },
                    PATCH_DISASSEMBLY_FAILED},
        HostileCase{"RelocationsPastEnd",
                    [] {
                        PeFixture f = relocatedPe(false);
                        f.sections[1].virtual_size = 0x1000;
                        f.relocations_size = 0x800;
                        return f.build();
                    },
                    PATCH_DISASSEMBLY_FAILED},
        HostileCase{"BlockSizeFour", [] { return withBlockField(4, 4); }, PATCH_DISASSEMBLY_FAILED},
        HostileCase{"BlockSizeOdd", [] { return withBlockField(4, 10); }, PATCH_DISASSEMBLY_FAILED},
        HostileCase{"BlockPastEnd", [] { return withBlockField(4, 0x1000); }, PATCH_DISASSEMBLY_FAILED},
        HostileCase{"BlockSizeWraps", [] { return withBlockField(4, 0xFFFFFFFC); }, PATCH_DISASSEMBLY_FAILED},
        // A PE32 image with a 64-bit relocation.
        HostileCase{"WrongRelocationType", [] { return withBlockField(8, 0xA004); }, PATCH_DISASSEMBLY_FAILED},
        HostileCase{"SectionTableHuge",
                    [] {
                        Bytes file = relocatedPe(false).build();
                        // SectionTablePastEnd shows that a section table that cannot fit fails the
                        // header check. parse reports this as PATCH_UNSUPPORTED_ELEMENT rather
                        // than as a failed disassembly.
                        put(&file, kPe + 6, 2, 0xFFFF);
                        return file;
                    },
                    PATCH_UNSUPPORTED_ELEMENT}),
    [](const ::testing::TestParamInfo<HostileCase> &info) { return info.param.name; });

TEST(PeHostile, SectionsSharingTheRelocationTableStillAssemble)
{
    // A second section mapped over the relocation table's address would otherwise emit a second marker,
    // which no assembly accepts.
    PeFixture f = relocatedPe(false);
    // A duplicate of the relocation section at the same address, under another name.
    PeFixtureSection copy = f.sections[1];
    copy.name = ".rel2";
    f.sections.push_back(copy);
    const Bytes file = f.build();
    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(parse(file, &program), PATCH_OK);
    const std::string text = describe(*program);
    // Equal positions mean at most one P marker; with none, both are npos.
    EXPECT_EQ(text.find('P'), text.rfind('P')) << text;
    program.reset();
    EXPECT_EQ(roundTrip(file), file);
}

// Uses the class directly to read the reason, since parse reports only a status.
TEST(PeHostile, WrongRelocationTypeIsNamed)
{
    // 0xA004 is a type-10 entry at offset 4, followed by a zero entry.
    const Bytes file = withBlockField(8, 0xA004);
    DisassemblerWin32X86 d(file.data(), file.size());
    // The header passes, so the expected failure arises only in Disassemble.
    ASSERT_TRUE(d.ParseHeader());
    DisassembledProgram program(EXE_WIN_32_X86);
    EXPECT_FALSE(d.Disassemble(&program));
    EXPECT_STREQ(d.failure_reason(), "unknown type of reloc");
}

} // namespace
} // namespace mvpatch
