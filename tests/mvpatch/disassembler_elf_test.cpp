// Tests of executable recognition and ELF x86 and x86-64 disassembly, on hand-made and real files.
#include "capturelog.h"
#include "disassembler.h"
#include "disassembler_elf32x86.h"
#include "disassembler_elf64x64.h"
#include "elffixture.h"
#include "encodedprogram.h"
#include "files.h"
#include "programtext.h"
#include "testfiles.h"
#include "toolpaths.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <memory>

namespace mvpatch {
namespace {

// What a single code section at 0x100 turned into, without the header bytes before it and the
// section table after it.
std::string describeCode(const DisassembledProgram &program)
{
    // Drops everything up to and including the first "O " and the last space-separated token. For
    // example, "B256 O B1 R105 B128" gives "B1 R105": what the code section turned into, without
    // the header run and the trailing section table run.
    const std::string all = describe(program);
    const size_t first = all.find("O ") + 2;
    const size_t last = all.rfind(' ');
    return all.substr(first, last - first);
}

// Builds an x86-64 or x86 ELF file holding only the given code. The file has one program-data
// section (type 1) whose address equals its file offset, so scan targets read as file offsets.
Bytes codeFile(bool x64, const Bytes &code)
{
    ElfFixture f = x64 ? ElfFixture::x64() : ElfFixture::x86();
    // add returns the offset where the code lands. The tests' expected strings assume 0x100, so a
    // call E8 00000000 there targets 0x100 + 5 = 0x105.
    const uint64_t at = f.add(code);
    f.mapWholeFile();
    f.sections.push_back({1, at, at, code.size()});
    return f.build();
}

// ---- Header checks ----

struct HeaderCase {
    const char *name;
    bool x64;
    // Changes a valid file in place so that exactly one check fails; cases that must pass leave it
    // untouched.
    std::function<void(Bytes *)> spoil;
    const char *reason; // empty when the check passes
};

Bytes validHeaderFile(bool x64)
{
    // Sixteen 0x90 bytes give a file that passes every header check. Each HeaderCase spoils
    // exactly one field of it.
    return codeFile(x64, Bytes(16, 0x90));
}

class ElfHeader : public ::testing::TestWithParam<HeaderCase>
{
};

TEST_P(ElfHeader, ChecksInOrderWithReason)
{
    const HeaderCase &c = GetParam();
    Bytes file = validHeaderFile(c.x64);
    c.spoil(&file);
    std::unique_ptr<Disassembler> d;
    if (c.x64)
        d.reset(new DisassemblerElf64X64(file.data(), file.size()));
    else
        d.reset(new DisassemblerElf32X86(file.data(), file.size()));
    // Before ParseHeader runs, the reason reads "uninitialized". This shows the later value comes
    // from ParseHeader itself.
    EXPECT_STREQ(d->failure_reason(), "uninitialized");
    // ParseHeader must return true exactly when the expected reason is the empty string; testing
    // the first character tells the two apart.
    EXPECT_EQ(d->ParseHeader(), *c.reason == 0);
    EXPECT_STREQ(d->failure_reason(), c.reason);
}

void truncateTo(Bytes *f, size_t n)
{
    f->resize(n);
}

// Each spoil writes one header field at its ELF-layout offset for the class, for example the type
// at 16, the machine at 18 and the version at 20. Two cases truncate the file below the header
// size instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, ElfHeader,
    ::testing::Values(
        HeaderCase{"Valid32", false, [](Bytes *) {}, ""}, HeaderCase{"Valid64", true, [](Bytes *) {}, ""},
        HeaderCase{"Elf32At51Bytes", false, [](Bytes *f) { truncateTo(f, 51); }, "Too small"},
        HeaderCase{"Elf64At63Bytes", true, [](Bytes *f) { truncateTo(f, 63); }, "Too small"},
        HeaderCase{"Elf32At52BytesWithTableAt52", false,
                   [](Bytes *f) {
                       truncateTo(f, 52);
                       // The file is cut to exactly 52 bytes, and the section table offset at byte
                       // 32 is set to 52. A table starting exactly at the end of the file must
                       // fail the offset bound, not pass as empty.
                       putLittleEndian(f, 32, 4, 52);
                   },
                   "Out of bounds section header table offset"},
        HeaderCase{"NoMagic", false, [](Bytes *f) { (*f)[3] = 'G'; }, "No Magic Number"},
        HeaderCase{"Relocatable", true, [](Bytes *f) { putLittleEndian(f, 16, 2, 1); },
                   "Not an executable file or shared library"},
        HeaderCase{"Executable", true, [](Bytes *f) { putLittleEndian(f, 16, 2, 2); }, ""},
        HeaderCase{"X64ToX86Class", false, [](Bytes *f) { putLittleEndian(f, 18, 2, 62); },
                   "Not a supported architecture"},
        HeaderCase{"ArmToX64Class", true, [](Bytes *f) { putLittleEndian(f, 18, 2, 40); },
                   "Not a supported architecture"},
        HeaderCase{"Version2", true, [](Bytes *f) { putLittleEndian(f, 20, 4, 2); }, "Unknown file version"},
        HeaderCase{"SectionEntry41", false, [](Bytes *f) { putLittleEndian(f, 46, 2, 41); },
                   "Unexpected section header size"},
        HeaderCase{"SectionTableOffsetHuge", true, [](Bytes *f) { putLittleEndian(f, 40, 8, ~uint64_t(0) - 8); },
                   "Out of bounds section header table offset"},
        HeaderCase{"SectionTableOneEntryTooMany", false, [](Bytes *f) { putLittleEndian(f, 48, 2, 2); },
                   "Out of bounds section header table"},
        HeaderCase{"SectionTableEndsAtFileEnd", false, [](Bytes *) {}, ""},
        HeaderCase{"ProgramTableOffsetAtEnd", true, [](Bytes *f) { putLittleEndian(f, 32, 8, f->size()); },
                   "Out of bounds program header table offset"},
        HeaderCase{"ProgramTableTooLong", false, [](Bytes *f) { putLittleEndian(f, 44, 2, 0xFFFF); },
                   "Out of bounds program header table"}),
    [](const ::testing::TestParamInfo<HeaderCase> &info) { return info.param.name; });

TEST(ElfHeader, DetectedLengthStopsAtTheLastStructure)
{
    const Bytes file = validHeaderFile(true);
    Bytes padded = file;
    // 100 trailing 0xEE bytes follow the program. The detected length must still equal the
    // unpadded size, so detection measures the file by its own structures and not by the buffer
    // length.
    padded.resize(file.size() + 100, 0xEE);
    ExecutableType kind;
    size_t length;
    ASSERT_EQ(DetectExecutableType(padded.data(), padded.size(), &kind, &length), PATCH_OK);
    EXPECT_EQ(kind, EXE_ELF_64_X64);
    EXPECT_EQ(length, file.size());
}

TEST(Recognition, UnknownBytesGiveStatus24)
{
    // Bytes with no executable header: parse must fail with the unsupported status and leave the
    // output pointer null.
    const Bytes text = compressibleBytes(4096);
    std::unique_ptr<DisassembledProgram> program;
    EXPECT_EQ(parse(text, &program), PATCH_UNSUPPORTED_ELEMENT);
    EXPECT_EQ(program, nullptr);
    ExecutableType kind;
    size_t length;
    EXPECT_EQ(DetectExecutableType(text.data(), text.size(), &kind, &length), PATCH_UNSUPPORTED_ELEMENT);
}

// ---- The rel32 scans ----

struct ScanCase {
    const char *name;
    bool x64;
    Bytes code;
    // Expected output in describeCode's form. Bn is a run of n plain bytes and Rxxx is a rel32
    // reference to address xxx, as the cases show.
    const char *program;
};

class ElfScan : public ::testing::TestWithParam<ScanCase>
{
};

TEST_P(ElfScan, FindsExactlyTheReferencesTheRulesName)
{
    const ScanCase &c = GetParam();
    const Bytes file = codeFile(c.x64, c.code);
    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(parse(file, &program), PATCH_OK);
    EXPECT_EQ(describeCode(*program), c.program);
}

// In CallNeedsFiveBytes the E8 at 0x102 has only three bytes after it, so nothing is taken. In
// CallAtSectionEnd the E8 at 0x101 ends exactly at the section end and is taken.
INSTANTIATE_TEST_SUITE_P(
    Cases, ElfScan,
    ::testing::Values(ScanCase{"CallX64", true, {0xE8, 0, 0, 0, 0}, "B1 R105"},
                      ScanCase{"JmpX86", false, {0xE9, 0, 0, 0, 0}, "B1 R105"},
                      ScanCase{"TargetOutsideSegments", true, {0xE8, 0xFF, 0xFF, 0xFF, 0x7F, 0x90}, "B6"},
                      // The first E8's target is outside, so the scan moves one byte on and finds the second.
                      ScanCase{"RetryAtNextByte", true, {0xE8, 0xE8, 0, 0, 0, 0}, "B2 R106"},
                      ScanCase{"JpNeverStarts", true, {0x0F, 0x8A, 0, 0, 0, 0}, "B6"},
                      ScanCase{"JnpNeverStarts", false, {0x0F, 0x8B, 0, 0, 0, 0}, "B6"},
                      ScanCase{"Je", false, {0x0F, 0x84, 0, 0, 0, 0}, "B2 R106"},
                      ScanCase{"LeaRipX64", true, {0x48, 0x8D, 0x05, 0, 0, 0, 0}, "B3 R107"},
                      ScanCase{"MovRipR9X64", true, {0x49, 0x8B, 0x0D, 0, 0, 0, 0}, "B3 R107"},
                      ScanCase{"LeaNotOnX86", false, {0x48, 0x8D, 0x05, 0, 0, 0, 0}, "B7"},
                      ScanCase{"IndirectCallX64", true, {0xFF, 0x15, 0, 0, 0, 0}, "B2 R106"},
                      ScanCase{"IndirectJumpNotOnX86", false, {0xFF, 0x25, 0, 0, 0, 0}, "B6"},
                      ScanCase{"CallNeedsFiveBytes", true, {0x90, 0x90, 0xE8, 0, 0, 0}, "B6"},
                      ScanCase{"CallAtSectionEnd", true, {0x90, 0xE8, 0, 0, 0, 0}, "B2 R106"},
                      ScanCase{"NoReferences", false, {0x90, 0x90, 0x90}, "B3"}),
    [](const ::testing::TestParamInfo<ScanCase> &info) { return info.param.name; });

// ---- abs32 references and the x86 relocation table ----

// An x86 file with a relocation section first and a code section holding two absolute values.
struct RelocFile {
    ElfFixture f = ElfFixture::x86();
    // File offset, and so also address, of the 12-byte code section: four 0x90 bytes, then the
    // little-endian values 0x110 and 0x120.
    uint64_t text = 0;
};

// Each entry is an offset within the code section, or a negative number whose magnitude is an
// absolute offset, paired with a relocation type. The relocation section is added first, so it
// sits before the code.
RelocFile relocFile(const std::vector<std::pair<int64_t, uint32_t>> &entries, uint32_t extraSectionType = 0)
{
    RelocFile r;
    Bytes rel(entries.size() * 8);
    const uint64_t relAt = r.f.add(rel);
    r.text = r.f.add({0x90, 0x90, 0x90, 0x90, 0x10, 0x01, 0, 0, 0x20, 0x01, 0, 0});
    for (size_t i = 0; i < entries.size(); ++i) {
        // The negative form lets an entry point outside the code section. The tests use it for a
        // far offset (-0x5000) and for the relocation table's own offset (-0x100).
        const uint64_t offset = entries[i].first < 0 ? uint64_t(-entries[i].first) : r.text + entries[i].first;
        // Each 8-byte entry is a 4-byte offset followed by a 4-byte info word. The type goes in
        // whole, so the symbol part of the info word is zero.
        putLittleEndian(&r.f.contents, relAt - ElfFixture::kContents + 8 * i, 4, offset);
        putLittleEndian(&r.f.contents, relAt - ElfFixture::kContents + 8 * i + 4, 4, entries[i].second);
    }
    r.f.mapWholeFile();
    // A type 9 section with entry size 8, covering exactly the entries.
    r.f.sections.push_back({9, relAt, relAt, rel.size(), 8});
    // The optional extra section covers the same bytes as the code and is listed before it.
    // ReferencesInArraySectionsAreDropped uses it with type 14.
    if (extraSectionType)
        r.f.sections.push_back({extraSectionType, r.text, r.text, 12});
    r.f.sections.push_back({1, r.text, r.text, 12});
    return r;
}

TEST(ElfX86Relocations, MatchingTableBecomesMarkerAndReassemblesExactly)
{
    // The two type 8 entries come first, sorted by offset, so the 16 bytes become the marker T.
    // The trailing type 7 entry stays an 8-byte run, and the two values become A110 and A120.
    const RelocFile r = relocFile({{4, 8}, {8, 8}, {0, 7}});
    const Bytes file = r.f.build();
    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(parse(file, &program), PATCH_OK);
    // The bytes from the end of the code to the end of the file, that is, the section table.
    const std::string sht = " B" + std::to_string(file.size() - (r.text + 12));
    EXPECT_EQ(describe(*program), "B256 T B8 O B4 A110 A120" + sht);
    EXPECT_EQ(roundTrip(file), file);
}

TEST(ElfX86Relocations, TableThatIsNotTheSortedListStaysBytes)
{
    // First case: the same two entries, out of order. Second case: an entry outside the code
    // between them. Either way the whole table stays bytes, of 16 or 24 bytes.
    for (const auto &entries : {std::vector<std::pair<int64_t, uint32_t>>{{8, 8}, {4, 8}},
                                std::vector<std::pair<int64_t, uint32_t>>{{4, 8}, {-0x5000, 8}, {8, 8}}}) {
        const RelocFile r = relocFile(entries);
        const Bytes file = r.f.build();
        std::unique_ptr<DisassembledProgram> program;
        ASSERT_EQ(parse(file, &program), PATCH_OK);
        const std::string sht = " B" + std::to_string(file.size() - (r.text + 12));
        EXPECT_EQ(describe(*program), "B256 B" + std::to_string(entries.size() * 8) + " O B4 A110 A120" + sht);
        EXPECT_EQ(roundTrip(file), file);
    }
}

TEST(ElfX86Relocations, ReferencesInArraySectionsAreDropped)
{
    // A type 14 section over the code makes the disassembler skip both entries. It logs the
    // section type and emits no A reference anywhere.
    const RelocFile r = relocFile({{4, 8}, {8, 8}}, 14);
    const Bytes file = r.f.build();
    CaptureLog log;
    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(parse(file, &program), PATCH_OK);
    EXPECT_TRUE(log.contains("Skipping relocation entry for unsupported section: 14")) << log.joined();
    EXPECT_EQ(describe(*program).find('A'), std::string::npos);
}

// Section b, at 0x108 and listed first, is walked before section a at 0x100. So the walk emits 264
// bytes up to b, then b, then moves back and emits a's 16 bytes, which include b's bytes a second
// time.
TEST(ElfWalk, BackwardsSectionsEmitTheirBytesAgain)
{
    ElfFixture f = ElfFixture::x64();
    const uint64_t a = f.add(Bytes(8, 0x90));
    const uint64_t b = f.add(Bytes(8, 0x91));
    f.mapWholeFile();
    f.sections.push_back({1, b, b, 8});
    f.sections.push_back({1, a, a, 16});
    const Bytes file = f.build();
    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(parse(file, &program), PATCH_OK);
    // Up to the second section, then the first section again (which covers the second), then the table.
    EXPECT_EQ(describe(*program), "B264 O B8 O B16 B128");
}

// As a linker lays out a program's zero-filled data: a no-bits section past the end of the file,
// then a section that moves the cursor back. The bytes before it stop at the end of the file.
TEST(ElfWalk, NoBitsSectionPastTheEndStopsTheGapAtTheEnd)
{
    for (const bool x64 : {false, true}) {
        SCOPED_TRACE(x64 ? "ELF64" : "ELF32");
        ElfFixture f = x64 ? ElfFixture::x64() : ElfFixture::x86();
        const uint64_t code = f.add(Bytes(8, 0x90));
        const uint64_t names = f.add(Bytes(8, 'n'));
        f.mapWholeFile();
        f.sections.push_back({1, code, code, 8});
        // A no-bits section (type 8) whose offset 0x10000 lies past the end of the file. The run
        // of bytes after the code must stop at the file end and not reach 0x10000.
        f.sections.push_back({8, 0x10000, 0x10000, 0x1000});
        // A type 3 section at address 0, placed after the no-bits one. It moves the cursor back to
        // names, and its bytes through the end of the file come out as one run.
        f.sections.push_back({3, 0, names, 8});
        const Bytes file = f.build();
        std::unique_ptr<DisassembledProgram> program;
        ASSERT_EQ(parse(file, &program), PATCH_OK);
        const std::string tail = std::to_string(file.size() - (code + 8));
        EXPECT_EQ(describe(*program), "B256 O B8 B" + tail + " B" + std::to_string(file.size() - names));
    }
}

// ---- Hostile files ----

struct HostileCase {
    const char *name;
    std::function<Bytes()> make;
    // The status parse must return. A program must exist exactly when this is PATCH_OK.
    PatchStatus status;
};

class ElfHostile : public ::testing::TestWithParam<HostileCase>
{
};

TEST_P(ElfHostile, FailsCleanlyWithItsStatus)
{
    const Bytes file = GetParam().make();
    std::unique_ptr<DisassembledProgram> program;
    EXPECT_EQ(parse(file, &program), GetParam().status);
    EXPECT_EQ(program != nullptr, GetParam().status == PATCH_OK);
}

Bytes withSection(bool x64, FixtureSection extra)
{
    // Sections are given as type, address, offset, size and optional entry size. A valid 32-byte
    // code section at its own address comes first, so only the extra section can cause a failure.
    ElfFixture f = x64 ? ElfFixture::x64() : ElfFixture::x86();
    const uint64_t at = f.add(Bytes(32, 0x90));
    f.mapWholeFile();
    f.sections.push_back({1, at, at, 32});
    f.sections.push_back(extra);
    return f.build();
}

// An x86 file whose only reloc names an address inside a loadable, in-file code section that
// ends at offset end_of_section; the segment claims far more than the file.
Bytes abs32NearEnd(bool atInputEnd)
{
    // The first section added starts at content offset 0, which the reloc entry written below
    // relies on.
    ElfFixture f = ElfFixture::x86();
    const uint64_t rel = f.add(Bytes(8));
    f.add(Bytes(32, 0x90));
    // One loadable segment spans 0x10000 bytes from address 0. This lets the reloc's address count
    // as inside a segment even past the real file bytes.
    f.segments.push_back({1, 0, 0, 0x10000, 0x10000});
    f.sections.push_back({9, rel, rel, 8, 8});
    f.sections.push_back({1, 0, 0, 0}); // resized below
    // This first build only measures the file. Its size places the 2-byte code section at the
    // file's last two bytes when atInputEnd is true.
    Bytes file = f.build();
    // With atInputEnd false the section is the last 2 of the 32 code bytes. A 4-byte value read
    // there runs 2 bytes past the section but stays inside the file, and the file parses. With
    // atInputEnd true the read passes the end of the input and parsing fails.
    const uint64_t sectionOffset = atInputEnd ? file.size() - 2 : rel + 8 + 30;
    f.sections[1] = {1, sectionOffset, sectionOffset, 2};
    // Rewrites the single reloc entry so that it names the section's offset, which is also its
    // address, with type 8.
    putLittleEndian(&f.contents, 0, 4, sectionOffset);
    putLittleEndian(&f.contents, 4, 4, 8);
    return f.build();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ElfHostile,
    ::testing::Values(HostileCase{"SectionPastFileEnd",
                                  [] {
                                      // From 0x100, 0x100000 bytes reach far past the file end.
                                      return withSection(true, {1, 0x100, 0x100, 0x100000});
                                  },
                                  PATCH_DISASSEMBLY_FAILED},
                      // A no-bits section holds no file bytes, wherever its offset points.
                      HostileCase{"NoBitsOffsetPastFileEnd32",
                                  [] {
                                      return withSection(false, {8, 0, 0x100000, 16});
                                  },
                                  PATCH_OK},
                      HostileCase{"NoBitsOffsetPastFileEnd64",
                                  [] {
                                      return withSection(true, {8, 0, 0x100000, 16});
                                  },
                                  PATCH_OK},
                      HostileCase{"ProgramDataOffsetPastFileEnd32",
                                  [] {
                                      // Program data must lie inside the file; in this case and
                                      // the next, the section starts at offset 0x100000.
                                      return withSection(false, {1, 0, 0x100000, 16});
                                  },
                                  PATCH_DISASSEMBLY_FAILED},
                      HostileCase{"ProgramDataOffsetPastFileEnd64",
                                  [] {
                                      return withSection(true, {1, 0, 0x100000, 16});
                                  },
                                  PATCH_DISASSEMBLY_FAILED},
                      HostileCase{"EmptyProgramDataOffsetPastFileEnd",
                                  [] {
                                      // Even a zero-length program-data section fails when its
                                      // offset is past the file end.
                                      return withSection(false, {1, 0, 0x100000, 0});
                                  },
                                  PATCH_DISASSEMBLY_FAILED},
                      HostileCase{"NoBitsHugeSizeInsideFile",
                                  [] {
                                      // A no-bits section may claim any size, here 0xFFFFFFFF,
                                      // because none of it is read from the file.
                                      return withSection(false, {8, 0, 0x100, 0xFFFFFFFF});
                                  },
                                  PATCH_OK},
                      HostileCase{"OffsetPlusSizeWraps",
                                  [] {
                                      // Offset 0x100 plus this size wraps past 2^64. The check
                                      // must catch the overflow rather than see a small end inside
                                      // the file.
                                      return withSection(true, {1, 0, 0x100, ~uint64_t(0) - 0x80});
                                  },
                                  PATCH_DISASSEMBLY_FAILED},
                      HostileCase{"OtherSectionPastFileEnd",
                                  [] {
                                      return withSection(true, {3, 0, 0x120, 0x7FFFFFFF});
                                  },
                                  PATCH_DISASSEMBLY_FAILED},
                      HostileCase{"RelocationsMillionsOfEntries",
                                  [] {
                                      // 0x7FFFFFF8 bytes at entry size 8 would be millions of
                                      // entries, far beyond the file, so the size bound rejects
                                      // the section before any entry is read.
                                      return withSection(false, {9, 0, 0x100, 0x7FFFFFF8, 8});
                                  },
                                  PATCH_DISASSEMBLY_FAILED},
                      HostileCase{"RelocationEntrySizeZero",
                                  [] {
                                      // Entry sizes of 0 and of ~0 still parse. As the
                                      // RelocationEntrySizeOne comment says, entries are read 8
                                      // bytes at a time, whatever the entry size claims.
                                      return withSection(false, {9, 0, 0x100, 32, 0});
                                  },
                                  PATCH_OK},
                      HostileCase{"RelocationEntrySizeAbsurd",
                                  [] {
                                      return withSection(false, {9, 0, 0x100, 32, ~0u});
                                  },
                                  PATCH_OK},
                      // Counted by entry size 1 that would be 32 entries, read 8 bytes at a time: only 4 are read.
                      HostileCase{"RelocationEntrySizeOne",
                                  [] {
                                      return withSection(false, {9, 0, 0x100, 32, 1});
                                  },
                                  PATCH_OK},
                      // The only abs32 reference lies inside the relocation table itself, where nothing uses it.
                      HostileCase{"RelocationNamingItself",
                                  [] {
                                      // Offset 0x100 is where the relocation section itself sits,
                                      // so the only reference points into the table.
                                      return relocFile({{-0x100, 8}}).f.build();
                                  },
                                  PATCH_DISASSEMBLY_FAILED},
                      HostileCase{"Abs32ReadPastInputEnd", [] { return abs32NearEnd(true); }, PATCH_DISASSEMBLY_FAILED},
                      HostileCase{"Abs32ReadPastSectionEndOnly", [] { return abs32NearEnd(false); }, PATCH_OK},
                      HostileCase{"NoProgramHeaders",
                                  [] {
                                      // Without mapWholeFile the file has no program headers, yet
                                      // parsing still succeeds.
                                      ElfFixture f = ElfFixture::x64();
                                      const uint64_t at = f.add({0xE8, 0, 0, 0, 0});
                                      f.sections.push_back({1, at, at, 5});
                                      return f.build();
                                  },
                                  PATCH_OK}),
    [](const ::testing::TestParamInfo<HostileCase> &info) { return info.param.name; });

// ---- Real programs of this machine ----

struct RealFile {
    const char *name;
    std::string path;
    // The kind that DetectExecutableType must report for the file.
    ExecutableType kind;
    // Debug sections are program data at address 0: their scans name offsets in the code, so only
    // a stripped build reassembles exactly (the container's final difference mends the rest).
    bool strip = false;
};

class RealProgram : public ::testing::TestWithParam<RealFile>
{
};

TEST_P(RealProgram, ReassemblesToTheExactBytes)
{
    const RealFile &c = GetParam();
    TempDir dir;
    std::string path = c.path;
    // A stripped copy goes into the temporary directory. The case is skipped, not failed, when
    // strip returns nonzero.
    if (c.strip) {
        path = dir.file("stripped");
        if (std::system(("strip -o '" + path + "' '" + c.path + "' 2>/dev/null").c_str()) != 0)
            GTEST_SKIP() << "strip is not available";
    }
    MappedInputFile file(path);
    // Files missing from this machine, such as the 32-bit libraries, skip the case rather than
    // fail it.
    if (!file.IsMapped())
        GTEST_SKIP() << c.path << " is not on this machine";
    expectRealProgram(file.data(), file.length(), c.kind, 100, true);
}

INSTANTIATE_TEST_SUITE_P(Machine, RealProgram,
                         ::testing::Values(RealFile{"libc", "/lib/x86_64-linux-gnu/libc.so.6", EXE_ELF_64_X64},
                                           RealFile{"libcrypto", "/lib/x86_64-linux-gnu/libcrypto.so.3",
                                                    EXE_ELF_64_X64},
                                           RealFile{"python3", "/usr/bin/python3", EXE_ELF_64_X64},
                                           RealFile{"mvpatch", ToolPaths::mvpatchTool(), EXE_ELF_64_X64, true},
                                           // 32-bit x86 libraries of the multilib packages, when installed.
                                           RealFile{"libc32", "/usr/lib32/libc.so.6", EXE_ELF_32_X86},
                                           RealFile{"libstdcxx32", "/usr/lib32/libstdc++.so.6", EXE_ELF_32_X86},
                                           RealFile{"ld32", "/usr/lib32/ld-linux.so.2", EXE_ELF_32_X86}),
                         [](const ::testing::TestParamInfo<RealFile> &info) { return info.param.name; });

} // namespace
} // namespace mvpatch
