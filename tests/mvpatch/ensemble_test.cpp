// Tests of applying and generating ensemble patches.
#include "crc.h"
#include "diff.h"
#include "ensemble.h"
#include "lzmaio.h"
#include "testfiles.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <functional>
#include <set>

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
            EXPECT_TRUE(WriteLzma2(body.data(), body.size(), &out));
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

    EXPECT_EQ(ApplyEnsemblePatch(dir.file("old"), dir.file("patch"), dir.file("new")), row.expected);
    EXPECT_EQ(readFile(dir.file("new")), previous);
    EXPECT_EQ(listDir(dir.path()), before);
    if (row.oldMissing || row.filesOnly)
        return;
    EXPECT_EQ(readFile(dir.file("old")), oldFile);
    WriteStream inMemory;
    const Bytes patch = parts.build();
    EXPECT_EQ(ApplyEnsemblePatch(oldFile.data(), oldFile.size(), patch.data(), patch.size(), &inMemory), row.expected);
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

} // namespace
} // namespace mvpatch
