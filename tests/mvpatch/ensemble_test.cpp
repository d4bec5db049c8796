// Tests of applying and generating ensemble patches.
#include "capturelog.h"
#include "comparingsink.h"
#include "crc.h"
#include "diff.h"
#include "elffixture.h"
#include "encodedprogram.h"
#include "ensemble.h"
#include "lzma2chunks.h"
#include "lzmaio.h"
#include "machofixture.h"
#include "testfiles.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <set>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mvpatch {
namespace {

Bytes bytesOf(const WriteStream &stream)
{
    return Bytes(stream.Buffer(), stream.Buffer() + stream.Length());
}

Bytes varint(uint32_t value)
{
    WriteStream out;
    EXPECT_TRUE(out.WriteVarint32(value));
    return bytesOf(out);
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes difference(const Bytes &from, const Bytes &to)
{
    ReadStream oldStream(from.data(), from.size()), newStream(to.data(), to.size());
    WriteStream out;
    EXPECT_TRUE(GenerateDiff(&oldStream, &newStream, &out, false, 0));
    return bytesOf(out);
}

// Image of a ten-stream set whose first streams hold the given bytes.
Bytes setImage(const std::vector<Bytes> &streams = {})
{
    WriteStreamSet set;
    for (size_t i = 0; i < streams.size(); ++i)
        EXPECT_TRUE(set.stream(i)->Write(streams[i].data(), streams[i].size()));
    WriteStream out;
    EXPECT_TRUE(set.CopyTo(&out));
    return bytesOf(out);
}

// The predicted parameters of count elements: one empty nested set each.
Bytes predictedImage(size_t count)
{
    WriteStreamSet predicted;
    for (size_t i = 0; i < count; ++i) {
        WriteStreamSet inner;
        EXPECT_TRUE(predicted.WriteSet(&inner));
    }
    WriteStream out;
    EXPECT_TRUE(predicted.CopyTo(&out));
    return bytesOf(out);
}

// Every field of a patch, built into bytes by build(); a test breaks one of them.
struct PatchParts {
    uint32_t magic = kEnsembleMagic;
    uint32_t version = kEnsembleVersion;
    uint32_t sourceCrc = 0;
    uint32_t targetCrc = 0;
    uint32_t prediction = 0;
    size_t headerFields = 5;
    std::vector<Bytes> streams;
    Bytes rawBody; // used as the body image when not empty; after a cut header, the bytes that follow
    bool compressBody = true;
    uint32_t dictionary = 0; // the body's window; 0 for one as large as the body
    bool hasBody = true;
    size_t cutTail = 0; // bytes taken off the end of the built patch

    PatchParts(const Bytes &oldFile, const Bytes &newFile)
        : sourceCrc(CalculateCrc(oldFile.data(), oldFile.size())),
          targetCrc(CalculateCrc(newFile.data(), newFile.size())),
          prediction(uint32_t(oldFile.size())), streams{varint(0), difference(setImage(), setImage()),
                                                        difference(setImage(), setImage()),
                                                        difference(oldFile, newFile)}
    {
    }

    Bytes build() const
    {
        WriteStream out;
        const uint32_t fields[] = {magic, version, sourceCrc, targetCrc, prediction};
        for (size_t i = 0; i < headerFields; ++i)
            EXPECT_TRUE(out.WriteVarint32(fields[i]));
        if (headerFields < 5 || !hasBody) {
            EXPECT_TRUE(out.Write(rawBody.data(), rawBody.size()));
            return bytesOf(out);
        }
        Bytes body = rawBody;
        if (body.empty()) {
            WriteStreamSet set(streams.size());
            for (size_t i = 0; i < streams.size(); ++i)
                EXPECT_TRUE(set.stream(i)->Write(streams[i].data(), streams[i].size()));
            WriteStream image;
            EXPECT_TRUE(set.CopyTo(&image));
            body = bytesOf(image);
        }
        if (compressBody)
            EXPECT_TRUE(WriteLzma2(body.data(), body.size(), &out, dictionary));
        else
            EXPECT_TRUE(out.Write(body.data(), body.size()));
        Bytes patch = bytesOf(out);
        patch.resize(patch.size() - std::min(cutTail, patch.size()));
        return patch;
    }
};

std::set<std::string> listDir(const std::string &path)
{
    std::set<std::string> names;
    if (DIR *dir = ::opendir(path.c_str())) {
        while (dirent *entry = ::readdir(dir))
            names.insert(entry->d_name);
        ::closedir(dir);
    }
    return names;
}

Bytes oldSample()
{
    return compressibleBytes(30000, 5);
}

Bytes newSample()
{
    Bytes changed = oldSample();
    changed.insert(changed.begin() + 700, 300, 'x');
    changed[20000] ^= 0x5A;
    changed.resize(28000);
    return changed;
}

struct BrokenPatch {
    const char *name;
    std::function<void(PatchParts &, size_t oldLength)> breakIt;
    PatchStatus expected;
    bool oldMissing = false;
    bool filesOnly = false; // a status that only paths can give
};

class EnsembleBrokenPatchTest : public ::testing::TestWithParam<BrokenPatch>
{
};

TEST_P(EnsembleBrokenPatchTest, FailsWithItsStatusAndLeavesNewFileAlone)
{
    const BrokenPatch &row = GetParam();
    TempDir dir;
    const Bytes oldFile = oldSample();
    PatchParts parts(oldFile, newSample());
    row.breakIt(parts, oldFile.size());
    if (!row.oldMissing)
        writeFile(dir.file("old"), oldFile);
    writeFile(dir.file("patch"), parts.build());
    const Bytes previous = {'k', 'e', 'e', 'p'};
    writeFile(dir.file("new"), previous);
    const std::set<std::string> before = listDir(dir.path());

    // Both ways of reading the last stream: its control and diff runs held, or read by forks.
    for (const uint64_t held : {kHeldRunsLimit, uint64_t(0)}) {
        EXPECT_EQ(ApplyEnsemblePatch(dir.file("old"), dir.file("patch"), dir.file("new"), held), row.expected)
            << "held " << held;
        EXPECT_EQ(readFile(dir.file("new")), previous);
        EXPECT_EQ(listDir(dir.path()), before);
        if (row.oldMissing || row.filesOnly)
            continue;
        EXPECT_EQ(readFile(dir.file("old")), oldFile);
        WriteStream inMemory;
        const Bytes patch = parts.build();
        EXPECT_EQ(ApplyEnsemblePatch(oldFile.data(), oldFile.size(), patch.data(), patch.size(), &inMemory, held),
                  row.expected)
            << "held " << held;
    }
}

const BrokenPatch kBrokenPatches[] = {
    {"BadMagicEvenWithoutOldFile", [](PatchParts &p, size_t) { p.magic = kEnsembleMagic + 1; }, PATCH_BAD_MAGIC, true},
    {"EmptyPatchFile", [](PatchParts &p, size_t) { p.headerFields = 0; }, PATCH_CANNOT_OPEN_PATCH, false, true},
    {"MagicCutShort",
     [](PatchParts &p, size_t) {
         p.headerFields = 0, p.rawBody = {0xC3, 0xDE};
     },
     PATCH_BAD_MAGIC},
    {"VersionOneBelow", [](PatchParts &p, size_t) { p.version = kEnsembleVersion - 1; }, PATCH_BAD_VERSION},
    {"EndsAfterMagic", [](PatchParts &p, size_t) { p.headerFields = 1; }, PATCH_BAD_VERSION},
    {"EndsAfterVersion", [](PatchParts &p, size_t) { p.headerFields = 2; }, PATCH_CORRUPT},
    {"EndsBeforePrediction", [](PatchParts &p, size_t) { p.headerFields = 4; }, PATCH_CORRUPT},
    {"MissingOldFile", [](PatchParts &, size_t) {}, PATCH_FILE_IO_ERROR, true},
    {"WrongSourceChecksum", [](PatchParts &p, size_t) { p.sourceCrc ^= 1; }, PATCH_CRC_MISMATCH},
    {"BodyNotLzma2",
     [](PatchParts &p, size_t) {
         p.rawBody = {0xFF, 0x10, 1, 2, 3};
         p.compressBody = false;
     },
     PATCH_STREAM_ERROR},
    {"BodyMissing", [](PatchParts &p, size_t) { p.hasBody = false; }, PATCH_STREAM_ERROR},
    {"BodyCutShort", [](PatchParts &p, size_t) { p.cutTail = 20; }, PATCH_STREAM_ERROR},
    {"BodyNotAStreamSet",
     [](PatchParts &p, size_t) {
         p.rawBody = {1, 2, 3};
     },
     PATCH_CORRUPT},
    {"ThreeStreams", [](PatchParts &p, size_t) { p.streams.resize(3); }, PATCH_CORRUPT},
    {"KindEight",
     [](PatchParts &p, size_t) {
         p.streams[0] = {1, 8, 0, 0};
     },
     PATCH_CORRUPT},
    {"KindZero",
     [](PatchParts &p, size_t) {
         p.streams[0] = {1, 0, 0, 0};
     },
     PATCH_CORRUPT},
    {"CountMissing", [](PatchParts &p, size_t) { p.streams[0] = {}; }, PATCH_CORRUPT},
    {"MoreKindsCountedThanPresent",
     [](PatchParts &p, size_t) {
         p.streams[0] = {3, 5};
     },
     PATCH_CORRUPT},
    {"HugeCount",
     [](PatchParts &p, size_t) {
         p.streams[0] = concat({varint(0xFFFFFFFF), {5}});
     },
     PATCH_CORRUPT},
    {"BaseRangeOneBytePastEnd",
     [](PatchParts &p, size_t n) {
         p.streams[0] = concat({{1, 5}, varint(1), varint(uint32_t(n))});
     },
     PATCH_BAD_BASE},
    {"BaseOffsetPastEnd",
     [](PatchParts &p, size_t n) {
         p.streams[0] = concat({{1, 5}, varint(uint32_t(n + 1)), varint(0)});
     },
     PATCH_BAD_BASE},
    {"BaseLengthWrapsAround",
     [](PatchParts &p, size_t) {
         p.streams[0] = concat({{1, 5}, varint(16), varint(0xFFFFFFF8)});
     },
     PATCH_BAD_BASE},
    {"BaseLengthMissing",
     [](PatchParts &p, size_t) {
         p.streams[0] = {1, 5, 0};
     },
     PATCH_BAD_BASE},
    {"LeftoverParameterBytes",
     [](PatchParts &p, size_t) {
         p.streams[0] = {0, 0};
     },
     PATCH_CORRUPT},
    {"ParameterCorrectionBroken", [](PatchParts &p, size_t) { p.streams[1] = {9}; }, PATCH_GENERAL_ERROR},
    {"CorrectedParametersNotASet",
     [](PatchParts &p, size_t) {
         p.streams[1] = difference(setImage(), {1, 2, 3});
     },
     PATCH_STREAM_ERROR},
    {"CorrectedParametersLeftOver",
     [](PatchParts &p, size_t) { p.streams[1] = difference(setImage(), setImage({{7}})); }, PATCH_STREAM_NOT_CONSUMED},
    {"ElementCorrectionBroken", [](PatchParts &p, size_t) { p.streams[2] = {}; }, PATCH_GENERAL_ERROR},
    {"CorrectedElementsNotASet", [](PatchParts &p, size_t) { p.streams[2] = difference(setImage(), {0xEA}); },
     PATCH_STREAM_ERROR},
    {"CorrectedElementsLeftOver",
     [](PatchParts &p, size_t) {
         p.streams[2] = difference(setImage(), setImage({{}, {1, 2}}));
     },
     PATCH_STREAM_NOT_CONSUMED},
    {"ElementWithTransformation",
     [](PatchParts &p, size_t n) {
         p.streams[0] = concat({{1, 5}, varint(0), varint(uint32_t(n))});
         p.streams[1] = difference(predictedImage(1), predictedImage(1));
     },
     PATCH_UNSUPPORTED_ELEMENT},
    {"ElementGivenUnexpectedParameters",
     [](PatchParts &p, size_t n) {
         p.streams[0] = concat({{1, 5}, varint(0), varint(uint32_t(n))});
         WriteStreamSet corrected, inner;
         EXPECT_TRUE(inner.stream(0)->WriteVarint32(3));
         EXPECT_TRUE(corrected.WriteSet(&inner));
         WriteStream image;
         EXPECT_TRUE(corrected.CopyTo(&image));
         p.streams[1] = difference(predictedImage(1), bytesOf(image));
     },
     PATCH_GENERAL_ERROR},
    {"CorruptFinalDifference", [](PatchParts &p, size_t) { p.streams[3].resize(p.streams[3].size() / 2); },
     PATCH_GENERAL_ERROR},
    {"WrongTargetChecksum", [](PatchParts &p, size_t) { p.targetCrc ^= 0x80000000; }, PATCH_CRC_MISMATCH},
};

INSTANTIATE_TEST_SUITE_P(Ensemble, EnsembleBrokenPatchTest, ::testing::ValuesIn(kBrokenPatches),
                         [](const ::testing::TestParamInfo<BrokenPatch> &info) { return info.param.name; });

TEST(EnsemblePatch, MissingPatchFileIsStatusThree)
{
    TempDir dir;
    writeFile(dir.file("old"), oldSample());
    EXPECT_EQ(ApplyEnsemblePatch(dir.file("old"), dir.file("nothing"), dir.file("new")), PATCH_CANNOT_OPEN_PATCH);
    EXPECT_FALSE(fileExists(dir.file("new")));
}

// A hostile size hint must neither make a valid patch fail nor reserve gigabytes.
TEST(EnsemblePatch, SizePredictionIsOnlyAHint)
{
    const Bytes oldFile = oldSample(), newFile = newSample();
    for (uint32_t prediction : {0u, 1u, 0xFFFFFFFFu}) {
        PatchParts parts(oldFile, newFile);
        parts.prediction = prediction;
        const Bytes patch = parts.build();
        WriteStream out;
        EXPECT_EQ(ApplyEnsemblePatch(oldFile.data(), oldFile.size(), patch.data(), patch.size(), &out), PATCH_OK)
            << prediction;
        EXPECT_EQ(bytesOf(out), newFile);
    }
}

TEST(EnsemblePatch, BytesAfterTheBodyAreIgnored)
{
    const Bytes oldFile = oldSample(), newFile = newSample();
    Bytes patch = PatchParts(oldFile, newFile).build();
    patch.insert(patch.end(), {1, 2, 3, 4});
    WriteStream out;
    EXPECT_EQ(ApplyEnsemblePatch(oldFile.data(), oldFile.size(), patch.data(), patch.size(), &out), PATCH_OK);
    EXPECT_EQ(bytesOf(out), newFile);
}

TEST(EnsemblePatch, UnwritableNewPathIsStatusFourAndLeavesNothing)
{
    TempDir dir;
    const Bytes oldFile = oldSample();
    writeFile(dir.file("old"), oldFile);
    writeFile(dir.file("patch"), PatchParts(oldFile, newSample()).build());
    ASSERT_EQ(::mkdir(dir.file("taken").c_str(), 0755), 0);
    const std::set<std::string> before = listDir(dir.path());

    EXPECT_EQ(ApplyEnsemblePatch(dir.file("old"), dir.file("patch"), dir.file("missing/new")), PATCH_FILE_IO_ERROR);
    EXPECT_EQ(ApplyEnsemblePatch(dir.file("old"), dir.file("patch"), dir.file("taken")), PATCH_FILE_IO_ERROR);
    EXPECT_EQ(listDir(dir.path()), before);
    EXPECT_EQ(listDir(dir.file("taken")).size(), 2u); // "." and ".."
}

struct FilePair {
    const char *name;
    std::function<Bytes()> oldFile;
    std::function<Bytes()> newFile;
};

class EnsembleRoundTripTest : public ::testing::TestWithParam<FilePair>
{
};

TEST_P(EnsembleRoundTripTest, GeneratedPatchRestoresNewFile)
{
    TempDir dir;
    const Bytes oldFile = GetParam().oldFile(), newFile = GetParam().newFile();
    ReadStream oldStream(oldFile.data(), oldFile.size()), newStream(newFile.data(), newFile.size());
    WriteStream patch;
    ASSERT_TRUE(GenerateEnsemblePatch(&oldStream, &newStream, &patch));
    EXPECT_TRUE(oldStream.Empty());
    EXPECT_TRUE(newStream.Empty());

    writeFile(dir.file("old"), oldFile);
    writeFile(dir.file("patch"), bytesOf(patch));
    writeFile(dir.file("new"), {'o', 'l', 'd'});
    ASSERT_EQ(ApplyEnsemblePatch(dir.file("old"), dir.file("patch"), dir.file("new")), PATCH_OK);
    EXPECT_EQ(readFile(dir.file("new")), newFile);
    EXPECT_EQ(listDir(dir.path()).size(), 5u); // ".", "..", old, patch, new
    // The last stream's runs read by forks of the decoder give the same file.
    ASSERT_EQ(ApplyEnsemblePatch(dir.file("old"), dir.file("patch"), dir.file("forked"), 0), PATCH_OK);
    EXPECT_EQ(readFile(dir.file("forked")), newFile);

    // The same inputs give the same patch.
    ReadStream oldAgain(oldFile.data(), oldFile.size()), newAgain(newFile.data(), newFile.size());
    WriteStream again;
    ASSERT_TRUE(GenerateEnsemblePatch(&oldAgain, &newAgain, &again));
    EXPECT_EQ(bytesOf(again), bytesOf(patch));
}

Bytes systemFile(const char *path)
{
    return fileExists(path) ? readFile(path) : compressibleBytes(50000, 9);
}

const FilePair kFilePairs[] = {
    {"SmallEdit", oldSample, newSample},
    {"Identical", oldSample, oldSample},
    {"EmptyOld", [] { return Bytes(); }, newSample},
    {"EmptyNew", oldSample, [] { return Bytes(); }},
    {"BothEmpty", [] { return Bytes(); }, [] { return Bytes(); }},
    {"Unrelated", [] { return randomBytes(40000, 3); }, [] { return randomBytes(50000, 4); }},
    {"LsToDir", [] { return systemFile("/usr/bin/ls"); }, [] { return systemFile("/usr/bin/dir"); }},
    {"CpToMv", [] { return systemFile("/usr/bin/cp"); }, [] { return systemFile("/usr/bin/mv"); }},
};

INSTANTIATE_TEST_SUITE_P(Ensemble, EnsembleRoundTripTest, ::testing::ValuesIn(kFilePairs),
                         [](const ::testing::TestParamInfo<FilePair> &info) { return info.param.name; });

// ---- Transformations of executable elements ----

// A code section of functions that call each other; the new version's function `grown` is longer,
// so every call across it changes its displacement.
Bytes callingProgram(bool x64, size_t grown, size_t growth)
{
    constexpr size_t kFunctions = 60;
    std::vector<size_t> starts;
    Bytes code;
    for (size_t i = 0; i < kFunctions; ++i) {
        starts.push_back(code.size());
        const size_t body = 12 + i % 7 + (i == grown ? growth : 0);
        for (size_t j = 0; j < body; ++j)
            code.push_back(static_cast<uint8_t>(0x40 + (i * 7 + j) % 23)); // no call or jump opcodes
        for (size_t call = 0; call < 3; ++call) {
            code.push_back(0xE8);
            code.insert(code.end(), 4, 0); // displacement filled below
        }
        code.push_back(0xC3);
    }
    for (size_t i = 0; i < kFunctions; ++i) {
        const size_t end = i + 1 < kFunctions ? starts[i + 1] : code.size();
        for (size_t call = 0; call < 3; ++call) {
            const size_t site = end - 1 - 5 * (3 - call);
            const size_t target = starts[(i * 13 + call * 29 + 5) % kFunctions];
            putLittleEndian(&code, site + 1, 4, uint32_t(int64_t(target) - int64_t(site + 5)));
        }
    }
    ElfFixture f = x64 ? ElfFixture::x64() : ElfFixture::x86();
    const uint64_t at = f.add(code);
    f.mapWholeFile();
    f.sections.push_back({1, at, at, code.size()});
    return f.build();
}

// A program whose code section is a table of records that the new version grows (see
// shiftedTable): literal bytes that move a little after each inserted record.
Bytes tableProgram(bool grown)
{
    const Bytes table = shiftedTable(grown, 6000);
    ElfFixture f = ElfFixture::x64();
    const uint64_t at = f.add(table);
    f.mapWholeFile();
    f.sections.push_back({1, at, at, table.size()});
    return f.build();
}

// An ELF file that is recognised but does not disassemble: its section lies past the end.
Bytes undisassemblableProgram()
{
    ElfFixture f = ElfFixture::x64();
    f.add(Bytes(64, 0x90));
    f.mapWholeFile();
    f.sections.push_back({1, 0x100, 0x10000, 64});
    return f.build();
}

// Compiles a C source with gcc (extra flags such as -m32) into dir; empty when gcc cannot.
Bytes compiled(const TempDir &dir, const std::string &name, const std::string &source, const std::string &flags)
{
    std::ofstream(dir.file(name + ".c")) << source;
    const std::string command =
        "gcc -O2 " + flags + " -o '" + dir.file(name) + "' '" + dir.file(name + ".c") + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0 ? readFile(dir.file(name)) : Bytes();
}

const char *const kProgramSource = R"(
#include <stdio.h>
#include <string.h>
static int square(int x) { return x * x; }
static const char *size_name(int n) { return n > 2 ? "many" : "few"; }
int counter;
int main(int argc, char **argv) {
    for (int i = 0; i < argc; ++i) {
        counter += square(i);
        printf("%s %d %s\n", argv[i], counter, size_name(i));
    }
    return (int)strlen(argv[0]) & 1;
}
)";

// The source of a second build: a longer function early on moves everything after it.
std::string changed(std::string source, const std::string &from, const std::string &to)
{
    return source.replace(source.find(from), from.size(), to);
}

// Without a C library: a table of function pointers gives the i386 build relocations to regenerate.
const char *const kLibrarySource = R"(
static int f1(int x) { return x * 3 + 1; }
static int f2(int x) { return x ^ 0x55; }
int (*table[])(int) = {f1, f2};
const char *names[] = {"one", "two"};
int entry(int n) { int s = 0; for (int i = 0; i < n; i++) s += table[i & 1](i); return s + names[n & 1][0]; }
)";

const std::pair<const char *, const char *> kProgramChange = {"return x * x;", "return x > 1000 ? x / 3 : x * x + 7;"};
const std::pair<const char *, const char *> kLibraryChange = {"x * 3 + 1", "x > 9 ? x * 5 + 2 : x - 1"};

// Fills old and new; returns false when the toolchain cannot build the pair here.
using PairBuilder = std::function<bool(const TempDir &, Bytes *, Bytes *)>;

struct BuildPair {
    const char *name;
    PairBuilder build;
};

// Two gcc builds of source, the second with one change.
PairBuilder gccPair(const char *source, std::pair<const char *, const char *> change, const char *flags)
{
    return [=](const TempDir &dir, Bytes *o, Bytes *n) {
        *o = compiled(dir, "a", source, flags);
        *n = compiled(dir, "b", changed(source, change.first, change.second), flags);
        return !o->empty() && !n->empty();
    };
}

class EnsembleTransformationTest : public ::testing::TestWithParam<BuildPair>
{
};

Bytes generated(const Bytes &oldFile, const Bytes &newFile, EnsembleElements elements, size_t *transformations)
{
    ReadStream oldStream(oldFile.data(), oldFile.size()), newStream(newFile.data(), newFile.size());
    WriteStream patch;
    EXPECT_TRUE(GenerateEnsemblePatch(&oldStream, &newStream, &patch, elements, transformations));
    EXPECT_TRUE(oldStream.Empty());
    EXPECT_TRUE(newStream.Empty());
    return bytesOf(patch);
}

TEST_P(EnsembleTransformationTest, TransformedPatchRestoresTheNewBuildAndBestIsNeverLarger)
{
    TempDir dir;
    Bytes oldFile, newFile;
    if (!GetParam().build(dir, &oldFile, &newFile))
        GTEST_SKIP() << "cannot build this pair here";
    ASSERT_NE(oldFile, newFile);

    size_t transformations = 0;
    const Bytes transformed = generated(oldFile, newFile, EnsembleElements::Transformed, &transformations);
    EXPECT_EQ(transformations, 1u);
    writeFile(dir.file("old"), oldFile);
    writeFile(dir.file("patch"), transformed);
    ASSERT_EQ(ApplyEnsemblePatch(dir.file("old"), dir.file("patch"), dir.file("new")), PATCH_OK);
    EXPECT_EQ(readFile(dir.file("new")), newFile);

    size_t plainCount = 1, bestCount = 0;
    const Bytes plain = generated(oldFile, newFile, EnsembleElements::Plain, &plainCount);
    const Bytes best = generated(oldFile, newFile, EnsembleElements::Best, &bestCount);
    EXPECT_EQ(plainCount, 0u);
    EXPECT_EQ(best, bestCount != 0 ? transformed : plain);
    EXPECT_LE(best.size(), plain.size());
    WriteStream out;
    ASSERT_EQ(ApplyEnsemblePatch(oldFile.data(), oldFile.size(), best.data(), best.size(), &out), PATCH_OK);
    EXPECT_EQ(bytesOf(out), newFile);
}

const BuildPair kBuildPairs[] = {
    {"FixtureX64",
     [](const TempDir &, Bytes *o, Bytes *n) {
         *o = callingProgram(true, 20, 0), *n = callingProgram(true, 20, 9);
         return true;
     }},
    {"FixtureX86",
     [](const TempDir &, Bytes *o, Bytes *n) {
         *o = callingProgram(false, 3, 0), *n = callingProgram(false, 3, 40);
         return true;
     }},
    {"GccX64Program", gccPair(kProgramSource, kProgramChange, "")},
    {"GccX64StrippedPie", gccPair(kProgramSource, kProgramChange, "-s -fPIE -pie")},
    {"GccI386SharedLibrary", gccPair(kLibrarySource, kLibraryChange, "-m32 -shared -fPIC -nostdlib")},
};

INSTANTIATE_TEST_SUITE_P(Ensemble, EnsembleTransformationTest, ::testing::ValuesIn(kBuildPairs),
                         [](const ::testing::TestParamInfo<BuildPair> &info) { return info.param.name; });

// Of a fat file whose second program is the same in both versions, only the changed program is
// worth a transformation; the written patch is never larger than the plain one.
TEST(EnsembleTransformation, ElementsAreTransformedOnlyWhereItPays)
{
    const Bytes same = callingProgram(false, 7, 0);
    const Bytes oldFile = fatMacho({callingProgram(true, 20, 0), same});
    const Bytes newFile = fatMacho({callingProgram(true, 20, 30), same});
    size_t all = 0, best = 0, none = 0;
    const Bytes transformed = generated(oldFile, newFile, EnsembleElements::Transformed, &all);
    const Bytes chosen = generated(oldFile, newFile, EnsembleElements::Best, &best);
    const Bytes plain = generated(oldFile, newFile, EnsembleElements::Plain, &none);
    EXPECT_EQ(all, 2u);
    EXPECT_EQ(best, 1u);
    EXPECT_LT(chosen.size(), plain.size());
    EXPECT_LE(chosen.size(), transformed.size());
    for (const Bytes *patch : {&transformed, &chosen}) {
        WriteStream out;
        ASSERT_EQ(ApplyEnsemblePatch(oldFile.data(), oldFile.size(), patch->data(), patch->size(), &out), PATCH_OK);
        EXPECT_EQ(bytesOf(out), newFile);
    }
}

// The correction of the encoded programs follows a nearby alignment after each inserted record,
// where a difference between files mostly stays on the old one and corrects the records after it
// (with the files' rule for the correction too, the transformed patch is 0.30 of the plain one).
TEST(EnsembleTransformation, CorrectionFollowsTablesThatMoveALittle)
{
    const Bytes oldFile = tableProgram(false), newFile = tableProgram(true);
    size_t transformations = 0, none = 0;
    const Bytes transformed = generated(oldFile, newFile, EnsembleElements::Transformed, &transformations);
    const Bytes plain = generated(oldFile, newFile, EnsembleElements::Plain, &none);
    EXPECT_EQ(transformations, 1u);
    EXPECT_LT(transformed.size() * 4, plain.size()) << transformed.size() << " against " << plain.size();
    WriteStream out;
    ASSERT_EQ(ApplyEnsemblePatch(oldFile.data(), oldFile.size(), transformed.data(), transformed.size(), &out),
              PATCH_OK);
    EXPECT_EQ(bytesOf(out), newFile);
}

// Beyond the large-input threshold (lowered here) an ensemble takes the plain form, whatever its
// elements would save.
TEST(EnsembleTransformation, InputsBeyondTheLargeThresholdArePlain)
{
    const Bytes oldFile = tableProgram(false), newFile = tableProgram(true);
    ::setenv("MVPATCH_LARGE_OLD", std::to_string(oldFile.size() / 2).c_str(), 1);
    size_t transformations = 1;
    const Bytes patch = generated(oldFile, newFile, EnsembleElements::Best, &transformations);
    ::unsetenv("MVPATCH_LARGE_OLD");
    EXPECT_EQ(transformations, 0u);
    WriteStream out;
    ASSERT_EQ(ApplyEnsemblePatch(oldFile.data(), oldFile.size(), patch.data(), patch.size(), &out), PATCH_OK);
    EXPECT_EQ(bytesOf(out), newFile);
}

// The plain form as the whole-buffer writer makes it: the body's image (no parameters, empty
// corrections, the difference from the old file) compressed at once in a 256 KiB window.
Bytes wholeBodyPlainPatch(const Bytes &oldFile, const Bytes &newFile)
{
    const Bytes noParameters = setImage();
    ReadStream from(noParameters.data(), noParameters.size()), to(noParameters.data(), noParameters.size());
    WriteStream noCorrection;
    EXPECT_TRUE(GenerateDiff(&from, &to, &noCorrection, false, 0, DiffInput::EncodedPrograms));
    const Bytes correction = bytesOf(noCorrection);
    const Bytes last = difference(oldFile, newFile);
    WriteStreamSet body(kEnsembleStreamCount);
    EXPECT_TRUE(body.stream(0)->WriteVarint32(0) && body.stream(1)->Write(correction.data(), correction.size()) &&
                body.stream(2)->Write(correction.data(), correction.size()) &&
                body.stream(3)->Write(last.data(), last.size()));
    WriteStream image;
    EXPECT_TRUE(body.CopyTo(&image));
    WriteStream patch;
    EXPECT_TRUE(patch.WriteVarint32(kEnsembleMagic) && patch.WriteVarint32(kEnsembleVersion) &&
                patch.WriteVarint32(CalculateCrc(oldFile.data(), oldFile.size())) &&
                patch.WriteVarint32(CalculateCrc(newFile.data(), newFile.size())) &&
                patch.WriteSizeVarint32(oldFile.size()));
    EXPECT_TRUE(WriteLzma2(image.Buffer(), image.Length(), &patch, 256 << 10, Lzma2Content::EnsembleBody));
    return bytesOf(patch);
}

// Edited, moved and inserted members of a small archive.
std::pair<Bytes, Bytes> archiveRelease()
{
    std::vector<Bytes> members;
    for (unsigned i = 0; i < 6; ++i)
        members.push_back(i % 2 ? randomBytes(40000, 70 + i) : compressibleBytes(40000, 70 + i));
    const Bytes oldFile = concat({members[0], members[1], members[2], members[3], members[4], members[5]});
    for (size_t at = 11; at < members[2].size(); at += 313)
        members[2][at] ^= 0x21;
    const Bytes newFile =
        concat({members[0], members[3], members[2], randomBytes(30000, 99), members[1], members[4], members[5]});
    return {oldFile, newFile};
}

struct LargePair {
    const char *name;
    std::function<std::pair<Bytes, Bytes>()> files;
    // The large-input threshold, as a fraction of the longer file.
    double threshold;
};

class EnsembleLargePlainTest : public ::testing::TestWithParam<LargePair>
{
};

// Beyond the large-input threshold the plain form is compressed as its difference is made: the
// bytes are still those of the whole body compressed at once, however the writer cuts and codes
// its chunks, whichever input passes the threshold, and the patch restores the new file.
TEST_P(EnsembleLargePlainTest, PatchMadeInPiecesIsTheWholeBodyPatch)
{
    const auto [oldFile, newFile] = GetParam().files();
    const size_t longer = std::max(oldFile.size(), newFile.size());
    ::setenv("MVPATCH_LARGE_OLD", std::to_string(size_t(GetParam().threshold * double(longer))).c_str(), 1);
    // Chunks of 32 KiB on one or two threads, and the default of one chunk in the body's window.
    const std::pair<size_t, unsigned> tunings[] = {{32 << 10, 1}, {32 << 10, 2}, {0, 0}};
    for (const auto &[chunk, threads] : tunings) {
        WriterTuning tuning(chunk, threads);
        CaptureLog log;
        size_t transformations = 1;
        const Bytes patch = generated(oldFile, newFile, EnsembleElements::Best, &transformations);
        EXPECT_EQ(transformations, 0u);
        EXPECT_TRUE(patch == wholeBodyPlainPatch(oldFile, newFile))
            << "chunk " << chunk << ", threads " << threads << "\n"
            << log.joined();
        WriteStream out;
        ASSERT_EQ(ApplyEnsemblePatch(oldFile.data(), oldFile.size(), patch.data(), patch.size(), &out), PATCH_OK);
        EXPECT_EQ(bytesOf(out), newFile);
    }
    ::unsetenv("MVPATCH_LARGE_OLD");
}

const LargePair kLargePairs[] = {
    {"ArchiveReleaseThroughTheSampledIndex", archiveRelease, 0.0},
    // The old file is below the threshold and matched through the suffix array.
    {"OnlyTheNewFileIsLarge",
     [] {
         const Bytes text = compressibleBytes(300000, 8);
         return std::make_pair(Bytes(text.begin(), text.begin() + 50000), text);
     },
     0.5},
    {"SameFiles",
     [] {
         const Bytes text = compressibleBytes(200000, 9);
         return std::make_pair(text, text);
     },
     0.0},
    {"NothingInCommon", [] { return std::make_pair(randomBytes(90000, 3), randomBytes(120000, 4)); }, 0.0},
    {"EmptyNewFile", [] { return std::make_pair(compressibleBytes(90000, 5), Bytes()); }, 0.0},
    {"EmptyOldFile", [] { return std::make_pair(Bytes(), compressibleBytes(90000, 6)); }, 0.0},
};

INSTANTIATE_TEST_SUITE_P(Ensemble, EnsembleLargePlainTest, ::testing::ValuesIn(kLargePairs),
                         [](const auto &info) { return std::string(info.param.name); });

struct Comparison {
    const char *name;
    std::function<Bytes(Bytes)> output; // made of the expected bytes
    size_t piece;
    bool fails;
    bool matches;
    const char *message; // the one logged, if any
};

class ComparingSinkTest : public ::testing::TestWithParam<Comparison>
{
};

// Output that is the expected bytes matches in pieces of any length; the first that differs, or
// goes on past them, fails the sink with the offset named; output that ends early does not match.
TEST_P(ComparingSinkTest, MatchesOnlyTheExpectedBytes)
{
    const Comparison &row = GetParam();
    const Bytes expected = compressibleBytes(5000, 12);
    const Bytes output = row.output(expected);
    CaptureLog log;
    ComparingSink sink(expected.data(), expected.size());
    bool committed = true;
    size_t done = 0;
    for (size_t at = 0; committed && at < output.size(); at += row.piece) {
        size_t granted = 0;
        uint8_t *room = sink.Room(std::min(row.piece, output.size() - at), &granted);
        ASSERT_NE(room, nullptr);
        ASSERT_EQ(granted, std::min(row.piece, output.size() - at));
        std::copy(output.begin() + long(at), output.begin() + long(at + granted), room);
        committed = sink.Commit(granted);
        done += committed ? granted : 0;
    }
    EXPECT_EQ(sink.Failed(), row.fails);
    EXPECT_EQ(!committed, row.fails);
    EXPECT_EQ(sink.Matches(), row.matches);
    EXPECT_EQ(sink.Crc(), CalculateCrc(output.data(), done));
    if (row.message)
        EXPECT_TRUE(log.contains(row.message)) << log.joined();
    else
        EXPECT_TRUE(log.messages.empty()) << log.joined();
}

const Comparison kComparisons[] = {
    {"Whole", [](Bytes b) { return b; }, 5000, false, true, nullptr},
    {"SmallPieces", [](Bytes b) { return b; }, 7, false, true, nullptr},
    {"FirstByteChanged",
     [](Bytes b) {
         b[0] ^= 1;
         return b;
     },
     1000, true, false, "output differs from the expected bytes at offset 0"},
    {"LastByteChanged",
     [](Bytes b) {
         b.back() ^= 0x80;
         return b;
     },
     1000, true, false, "output differs from the expected bytes at offset 4999"},
    {"OneByteTooMany",
     [](Bytes b) {
         b.push_back(0);
         return b;
     },
     1001, true, false, "output goes on past the expected 5000 bytes"},
    {"EndsEarly",
     [](Bytes b) {
         b.pop_back();
         return b;
     },
     64, false, false, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Ensemble, ComparingSinkTest, ::testing::ValuesIn(kComparisons),
                         [](const auto &info) { return std::string(info.param.name); });

// A patch applied into a sink that compares with other bytes stops at the first difference.
TEST(EnsemblePatch, ApplyIntoComparingSinkStopsAtTheFirstDifference)
{
    const auto [oldFile, newFile] = archiveRelease();
    const Bytes patch = generated(oldFile, newFile, EnsembleElements::Plain, nullptr);
    Bytes other = newFile;
    other[other.size() / 2] ^= 4;
    CaptureLog log;
    ComparingSink differs(other.data(), other.size());
    EXPECT_EQ(ApplyEnsemblePatch(oldFile.data(), oldFile.size(), patch.data(), patch.size(), &differs),
              PATCH_STREAM_ERROR);
    EXPECT_TRUE(log.contains("output differs from the expected bytes at offset " + std::to_string(other.size() / 2)))
        << log.joined();
    ComparingSink same(newFile.data(), newFile.size());
    EXPECT_EQ(ApplyEnsemblePatch(oldFile.data(), oldFile.size(), patch.data(), patch.size(), &same), PATCH_OK);
    EXPECT_TRUE(same.Matches());
}

// An element that cannot be transformed on one side leaves the patch without transformations.
TEST(EnsembleTransformation, UntransformablePairsFallBackToPlainElements)
{
    const std::pair<Bytes, Bytes> pairs[] = {
        {callingProgram(true, 5, 0), undisassemblableProgram()},
        {undisassemblableProgram(), callingProgram(true, 5, 0)},
        {callingProgram(true, 5, 0), compressibleBytes(9000)},
        {compressibleBytes(9000), callingProgram(true, 5, 0)},
        {callingProgram(true, 5, 0), callingProgram(false, 5, 0)}, // kinds differ
    };
    for (const auto &[oldFile, newFile] : pairs) {
        size_t transformations = 1;
        const Bytes patch = generated(oldFile, newFile, EnsembleElements::Transformed, &transformations);
        EXPECT_EQ(transformations, 0u);
        WriteStream out;
        ASSERT_EQ(ApplyEnsemblePatch(oldFile.data(), oldFile.size(), patch.data(), patch.size(), &out), PATCH_OK);
        EXPECT_EQ(bytesOf(out), newFile);
    }
}

// The streams of the encoded program of file[offset, offset + length), as the apply makes it.
std::vector<Bytes> programStreams(const Bytes &file, size_t offset, size_t length)
{
    WriteStreamSet set;
    EXPECT_EQ(EncodeElement(file.data() + offset, length, &set), PATCH_OK);
    std::vector<Bytes> streams;
    for (size_t i = 0; i < 10; ++i)
        streams.push_back(bytesOf(*set.stream(i)));
    return streams;
}

// The image of sets nested one after another, each given by its streams.
Bytes nestedImage(const std::vector<std::vector<Bytes>> &sets)
{
    WriteStreamSet outer;
    for (const std::vector<Bytes> &streams : sets) {
        WriteStreamSet inner;
        for (size_t i = 0; i < streams.size(); ++i)
            EXPECT_TRUE(inner.stream(i)->Write(streams[i].data(), streams[i].size()));
        EXPECT_TRUE(outer.WriteSet(&inner));
    }
    WriteStream out;
    EXPECT_TRUE(outer.CopyTo(&out));
    return bytesOf(out);
}

Bytes assembledProgram(const std::vector<Bytes> &streams)
{
    const Bytes image = setImage(streams);
    ReadStreamSet set;
    EXPECT_TRUE(set.Init(image.data(), image.size()));
    WriteStream out;
    EXPECT_EQ(AssembleElement(&set, &out), PATCH_OK);
    return bytesOf(out);
}

// A patch over the old file's element [offset, offset + length) of the given kind, whose corrected
// element is the one the row makes of the transformed one; the last stream is right for that.
struct TransformationRow {
    const char *name;
    uint32_t kind;
    std::function<Bytes()> oldFile;
    std::function<void(std::vector<Bytes> *corrected)> correct;
    PatchStatus expected;
    size_t elements = 1;
};

Bytes plainOld()
{
    return callingProgram(true, 7, 0);
}

class EnsembleTransformationStatusTest : public ::testing::TestWithParam<TransformationRow>
{
};

TEST_P(EnsembleTransformationStatusTest, AppliesOrFailsWithItsStatus)
{
    const TransformationRow &row = GetParam();
    const Bytes oldFile = row.oldFile();
    const Bytes newFile = callingProgram(true, 7, 30);
    Bytes parameters = concat({varint(uint32_t(row.elements))});
    for (size_t i = 0; i < row.elements; ++i)
        parameters = concat({parameters, varint(row.kind)});
    for (size_t i = 0; i < row.elements; ++i)
        parameters = concat({parameters, varint(0), varint(uint32_t(oldFile.size()))});
    std::vector<std::vector<Bytes>> transformed, corrected;
    Bytes base = oldFile;
    const bool transforms = row.expected == PATCH_OK || row.correct;
    for (size_t i = 0; i < row.elements && transforms; ++i) {
        transformed.push_back(programStreams(oldFile, 0, oldFile.size()));
        corrected.push_back(transformed.back());
        if (row.correct)
            row.correct(&corrected.back());
        else
            base = concat({base, assembledProgram(corrected.back())});
    }
    PatchParts parts(oldFile, newFile);
    const std::vector<std::vector<Bytes>> noParameters(row.elements);
    parts.streams = {parameters, difference(nestedImage(noParameters), nestedImage(noParameters)),
                     difference(nestedImage(transformed), nestedImage(corrected)), difference(base, newFile)};
    parts.prediction = uint32_t(base.size());
    const Bytes patch = parts.build();

    WriteStream out;
    EXPECT_EQ(ApplyEnsemblePatch(oldFile.data(), oldFile.size(), patch.data(), patch.size(), &out), row.expected);
    if (row.expected == PATCH_OK) {
        EXPECT_EQ(bytesOf(out), newFile);
    }
}

TransformationRow kindRow(uint32_t kind)
{
    static const char *const names[] = {"", "Kind1", "Kind2", "Kind3", "Kind4", "Kind5", "Kind6", "Kind7"};
    return {names[kind], kind, plainOld, nullptr, PATCH_OK};
}

const TransformationRow kTransformationRows[] = {
    // Every kind selects the same transformation: the element's bytes choose the disassembler.
    kindRow(1),
    kindRow(2),
    kindRow(3),
    kindRow(4),
    kindRow(5),
    kindRow(6),
    kindRow(7),
    {"TwoTransformationsOfOneElement", 5, plainOld, nullptr, PATCH_OK, 2},
    {"ElementNotAnExecutable", 5, [] { return compressibleBytes(5000); }, nullptr, PATCH_UNSUPPORTED_ELEMENT},
    {"ElementDoesNotDisassemble", 5, undisassemblableProgram, nullptr, PATCH_DISASSEMBLY_FAILED},
    {"CorrectedProgramUnreadable", 5, plainOld, [](std::vector<Bytes> *p) { (*p)[1] = {7}; },
     PATCH_READ_PROGRAM_FAILED},
    {"CorrectedProgramLacksStreams", 5, plainOld, [](std::vector<Bytes> *p) { p->assign(10, Bytes()); },
     PATCH_READ_PROGRAM_FAILED},
    {"CorrectedProgramRunsOutOfOperands", 5, plainOld,
     [](std::vector<Bytes> *p) {
         (*p)[1] = {1, EncRel32}; // one op that takes a rel32 index, and no index for it
         (*p)[4] = {0};
     },
     PATCH_ASSEMBLY_FAILED},
    {"CorrectedElementHasAnExtraStream", 5, plainOld, [](std::vector<Bytes> *p) { (*p)[9] = {1}; },
     PATCH_STREAM_NOT_CONSUMED},
};

INSTANTIATE_TEST_SUITE_P(Ensemble, EnsembleTransformationStatusTest, ::testing::ValuesIn(kTransformationRows),
                         [](const ::testing::TestParamInfo<TransformationRow> &info) { return info.param.name; });

// ---- Streaming apply: bounded memory, lying sizes, a full disk, truncation ----

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Runs body in a child process: its exit status, or -1 when it did not exit normally.
int exitStatusOf(const std::function<int()> &body)
{
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Limits this process's address space to what it has mapped now plus extra bytes. Large blocks
// are made to come from fresh mappings, so that heap this process freed earlier does not hide them.
bool limitAddressSpace(uint64_t extra)
{
    if (::mallopt(M_MMAP_THRESHOLD, 128 << 10) != 1)
        return false;
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    if (!(statm >> pages))
        return false;
    const uint64_t limit = pages * uint64_t(::sysconf(_SC_PAGESIZE)) + extra;
    const rlimit r{limit, limit};
    return ::setrlimit(RLIMIT_AS, &r) == 0;
}

bool anyMessageHas(const CaptureLog &log, const std::string &part)
{
    for (const std::string &message : log.messages)
        if (message.find(part) != std::string::npos)
            return true;
    return false;
}

// Stream 3 in the raw layout, from its fields.
Bytes rawDifference(uint32_t newSize, const std::vector<int32_t> &control, const Bytes &diff, const Bytes &extra)
{
    WriteStream controlBytes;
    for (const int32_t field : control)
        EXPECT_TRUE(controlBytes.WriteVarint32Signed(field));
    const uint8_t method = 0;
    WriteStream out;
    EXPECT_TRUE(out.Write(&method, 1) && out.WriteVarint32(newSize) &&
                out.WriteVarint32(uint32_t(controlBytes.Length())) && out.WriteVarint32(uint32_t(diff.size())) &&
                out.WriteVarint32(uint32_t(extra.size())));
    EXPECT_TRUE(out.Write(controlBytes.Buffer(), controlBytes.Length()) && out.Write(diff.data(), diff.size()) &&
                out.Write(extra.data(), extra.size()));
    return bytesOf(out);
}

// A file of length bytes that the last stream copies whole but for a few changed bytes, built by
// hand (a matcher would take longer than the apply), its body compressed with the small window
// generated bodies get.
struct LargeCopy {
    Bytes oldFile, newFile, patch;

    explicit LargeCopy(size_t length) : oldFile(randomBytes(length, 21)), newFile(oldFile)
    {
        Bytes diff(length, 0);
        for (size_t at = 0; at < length; at += length / 7 + 1) {
            diff[at] = 1;
            newFile[at] = uint8_t(newFile[at] + 1);
        }
        PatchParts parts({}, {});
        parts.sourceCrc = CalculateCrc(oldFile.data(), oldFile.size());
        parts.targetCrc = CalculateCrc(newFile.data(), newFile.size());
        parts.streams[3] = rawDifference(uint32_t(length), {int32_t(length), 0, 0}, diff, {});
        parts.dictionary = 256 << 10;
        patch = parts.build();
    }
};

// Holding the body or the new file would take as much memory again as the old file; the apply
// needs only its pieces and windows.
TEST(EnsembleStreaming, AppliesAFileTheMemoryLeftCouldNotHoldTwice)
{
    if (kSanitized)
        GTEST_SKIP() << "sanitizers reserve address space of their own";
    constexpr size_t kLength = 16 << 20;
    TempDir dir;
    // The pair is made in a child of its own: heap that this process freed would be reused by the
    // apply without counting against the limit.
    ASSERT_EQ(exitStatusOf([&dir] {
                  const LargeCopy pair(kLength);
                  writeFile(dir.file("old"), pair.oldFile);
                  writeFile(dir.file("patch"), pair.patch);
                  writeFile(dir.file("expected"), pair.newFile);
                  return 0;
              }),
              0);
    const int status = exitStatusOf([&dir] {
        // The old file is mapped inside the limit.
        if (!limitAddressSpace(kLength + (12 << 20)))
            return 100;
        return int(ApplyEnsemblePatch(dir.file("old"), dir.file("patch"), dir.file("new"), 0));
    });
    ASSERT_EQ(status, PATCH_OK);
    EXPECT_TRUE(readFile(dir.file("new")) == readFile(dir.file("expected")));
}

// A size the patch declares is never what memory is taken for: under a limit, an allocation for
// it would fail and say so.
TEST(EnsembleStreaming, LyingSizesAllocateNothingForThem)
{
    if (kSanitized)
        GTEST_SKIP() << "sanitizers reserve address space of their own";
    const Bytes oldFile = oldSample(), newFile = newSample();

    // The body's block declares 4 GiB - 1 bytes; the bytes after it make that a size they could
    // expand to.
    PatchParts plain(oldFile, newFile);
    plain.compressBody = false;
    PatchParts headerOnly(oldFile, newFile);
    headerOnly.hasBody = false;
    const size_t headerLength = headerOnly.build().size();
    const Bytes plainPatch = plain.build();
    const Bytes image(plainPatch.begin() + long(headerLength), plainPatch.end());
    WriteStream block;
    ASSERT_TRUE(WriteLzma2(image.data(), image.size(), &block));
    ReadStream blockFields(block.Buffer(), block.Length());
    uint8_t properties;
    uint32_t size;
    ASSERT_TRUE(blockFields.Read(&properties, 1) && blockFields.ReadVarint32(&size));
    PatchParts lyingBody(oldFile, newFile);
    lyingBody.compressBody = false;
    lyingBody.rawBody = concat({{properties},
                                varint(0xFFFFFFFFu),
                                Bytes(blockFields.Current(), blockFields.End()),
                                randomBytes(300 << 10, 5)});

    // The last stream declares a new file of 4 GiB - 1 bytes and holds three bytes to make it of.
    PatchParts lyingDifference(oldFile, newFile);
    lyingDifference.streams[3] = rawDifference(0xFFFFFFFFu, {0, 3, 0}, {}, {1, 2, 3});

    const struct {
        const char *name;
        Bytes patch;
        PatchStatus expected;
    } cases[] = {{"Body", lyingBody.build(), PATCH_STREAM_ERROR},
                 {"NewFile", lyingDifference.build(), PATCH_GENERAL_ERROR}};
    for (const auto &c : cases) {
        for (const uint64_t held : {kHeldRunsLimit, uint64_t(0)}) {
            TempDir dir;
            writeFile(dir.file("old"), oldFile);
            writeFile(dir.file("patch"), c.patch);
            writeFile(dir.file("new"), {'k', 'e', 'e', 'p'});
            const std::set<std::string> before = listDir(dir.path());
            const int status = exitStatusOf([&dir, held] {
                CaptureLog log;
                if (!limitAddressSpace(256 << 20))
                    return 100;
                const PatchStatus result =
                    ApplyEnsemblePatch(dir.file("old"), dir.file("patch"), dir.file("new"), held);
                return anyMessageHas(log, "allocate") || anyMessageHas(log, "reserve") ? 101 : int(result);
            });
            EXPECT_EQ(status, c.expected) << c.name << " held " << held;
            EXPECT_EQ(readFile(dir.file("new")), Bytes({'k', 'e', 'e', 'p'}));
            EXPECT_EQ(listDir(dir.path()), before);
        }
    }
}

TEST(EnsembleStreaming, FullDiskFailsTheApplyNamingTheFileAndLeavesNothing)
{
    const Bytes oldFile = randomBytes(100000, 31);
    const Bytes newFile = concat({oldFile, randomBytes(600000, 32)});
    TempDir dir;
    writeFile(dir.file("old"), oldFile);
    writeFile(dir.file("patch"), PatchParts(oldFile, newFile).build());
    writeFile(dir.file("new"), {'k', 'e', 'e', 'p'});
    const std::set<std::string> before = listDir(dir.path());
    for (const uint64_t held : {kHeldRunsLimit, uint64_t(0)}) {
        const int status = exitStatusOf([&dir, held] {
            // Past the limit a write fails with EFBIG, as on a full disk, instead of ending the process.
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit fileSize{200000, 200000};
            if (::setrlimit(RLIMIT_FSIZE, &fileSize) != 0)
                return 100;
            CaptureLog log;
            const PatchStatus result = ApplyEnsemblePatch(dir.file("old"), dir.file("patch"), dir.file("new"), held);
            return anyMessageHas(log, "Could not write") && anyMessageHas(log, dir.file("new")) ? int(result) : 101;
        });
        EXPECT_EQ(status, PATCH_FILE_IO_ERROR) << "held " << held;
        EXPECT_EQ(readFile(dir.file("new")), Bytes({'k', 'e', 'e', 'p'}));
        EXPECT_EQ(listDir(dir.path()), before);
    }
}

// Where the chunks of the LZMA2 block at offset start of patch begin (and where its end marker is).
std::vector<size_t> chunkStarts(const Bytes &patch, size_t start)
{
    ReadStream fields(patch.data() + start, patch.size() - start);
    uint8_t properties;
    uint32_t size;
    EXPECT_TRUE(fields.Read(&properties, 1) && fields.ReadVarint32(&size));
    std::vector<size_t> starts;
    for (size_t at = size_t(fields.Current() - patch.data()); at + 5 < patch.size();) {
        starts.push_back(at);
        const uint8_t control = patch[at];
        if (control == 1 || control == 2)
            at += 3 + ((size_t(patch[at + 1]) << 8) | patch[at + 2]) + 1;
        else if (control >= 0x80)
            at += 5 + (control >= 0xC0 ? 1 : 0) + ((size_t(patch[at + 3]) << 8) | patch[at + 4]) + 1;
        else
            break;
    }
    return starts;
}

TEST(EnsembleStreaming, TruncationAtEveryChunkBoundaryFailsAndLeavesNothing)
{
    const Bytes oldFile = oldSample(), newFile = concat({newSample(), randomBytes(200000, 41)});
    const Bytes patch = PatchParts(oldFile, newFile).build();
    PatchParts headerOnly(oldFile, newFile);
    headerOnly.hasBody = false;
    const size_t headerLength = headerOnly.build().size();
    const std::vector<size_t> starts = chunkStarts(patch, headerLength);
    ASSERT_GE(starts.size(), 4u) << "incompressible new bytes fill several chunks";

    TempDir dir;
    writeFile(dir.file("old"), oldFile);
    writeFile(dir.file("new"), {'k', 'e', 'e', 'p'});
    std::set<size_t> cuts = {headerLength, headerLength + 1, patch.size() - 1};
    for (const size_t start : starts)
        cuts.insert({start - 1, start, start + 1});
    for (const size_t cut : cuts) {
        const Bytes truncated(patch.begin(), patch.begin() + long(cut));
        writeFile(dir.file("patch"), truncated);
        const std::set<std::string> before = listDir(dir.path());
        for (const uint64_t held : {kHeldRunsLimit, uint64_t(0)}) {
            EXPECT_EQ(ApplyEnsemblePatch(dir.file("old"), dir.file("patch"), dir.file("new"), held), PATCH_STREAM_ERROR)
                << "cut at " << cut << " held " << held;
            EXPECT_EQ(readFile(dir.file("new")), Bytes({'k', 'e', 'e', 'p'}));
            EXPECT_EQ(listDir(dir.path()), before);
            WriteStream inMemory;
            EXPECT_EQ(
                ApplyEnsemblePatch(oldFile.data(), oldFile.size(), truncated.data(), truncated.size(), &inMemory, held),
                PATCH_STREAM_ERROR)
                << "cut at " << cut << " held " << held;
        }
    }
    writeFile(dir.file("patch"), patch);
    ASSERT_EQ(ApplyEnsemblePatch(dir.file("old"), dir.file("patch"), dir.file("new"), 0), PATCH_OK);
    EXPECT_TRUE(readFile(dir.file("new")) == newFile);
}

} // namespace
} // namespace mvpatch
