// Tests of packing and unpacking the compressed file container.
#include "capturelog.h"
#include "container.h"
#include "crc.h"
#include "diff.h"
#include "elffixture.h"
#include "encodedprogram.h"
#include "lzma2chunks.h"
#include "lzmaio.h"
#include "testfiles.h"
#include "toolpaths.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace mvpatch {
namespace {

// Header fields that buildContainer writes before the LZMA2 block. The defaults give the real
// magic and the plain directive, but the checksum stays 0 until a test sets it to the payload's
// CalculateCrc.
struct ContainerFields {
    uint32_t magic = kContainerMagic;
    uint32_t crc = 0;
    uint32_t directive = kDirectivePlainLzma2;
};

// Writes magic, checksum and directive as varints, then the payload as one LZMA2 block, then the
// trailer as raw bytes. EXPECT_TRUE records a failed write but does not stop, so the bytes are
// returned either way.
Bytes buildContainer(const ContainerFields &fields, const Bytes &payload, const Bytes &trailer = {})
{
    WriteStream out;
    EXPECT_TRUE(out.WriteVarint32(fields.magic));
    EXPECT_TRUE(out.WriteVarint32(fields.crc));
    EXPECT_TRUE(out.WriteVarint32(fields.directive));
    EXPECT_TRUE(WriteLzma2(payload.data(), payload.size(), &out));
    EXPECT_TRUE(out.Write(trailer.data(), trailer.size()));
    return Bytes(out.Buffer(), out.Buffer() + out.Length());
}

// Puts one vector into each stream of a WriteStreamSet and serialises it with CopyTo. This builds
// dis_and_diff payloads and encoded programs by hand, so tests can control every stream.
Bytes streamSetImage(const std::vector<Bytes> &streams)
{
    WriteStreamSet set(streams.size());
    for (size_t i = 0; i < streams.size(); ++i)
        EXPECT_TRUE(set.stream(i)->Write(streams[i].data(), streams[i].size()));
    WriteStream out;
    EXPECT_TRUE(set.CopyTo(&out));
    return Bytes(out.Buffer(), out.Buffer() + out.Length());
}

class ContainerTest : public ::testing::Test
{
protected:
    // Unpacks and checks that a failure leaves the previous output file as it was.
    bool unpack(const Bytes &container)
    {
        // Every container is written to the same "in" file and restored to "out". Tests that fill
        // "out" first can then see whether a failed unpack changed it.
        writeFile(dir.file("in"), container);
        return UnpackContainerFile(dir.file("in"), dir.file("out"));
    }

    TempDir dir;
    // Collects the engine's log for the fixture's lifetime; tests search it with contains, and
    // print it with joined when an assertion fails.
    CaptureLog log;
};

TEST_F(ContainerTest, PackUnpackRoundTrips)
{
    // One byte, 1 MiB that compresses well, and 70000 random bytes: the smallest input, the coded
    // path and data that does not compress.
    const std::vector<Bytes> inputs = {{'x'}, compressibleBytes(1 << 20), randomBytes(70000)};
    for (const Bytes &input : inputs) {
        writeFile(dir.file("source"), input);
        ASSERT_TRUE(PackContainerFile(dir.file("source"), dir.file("packed"), false)) << log.joined();
        ASSERT_TRUE(UnpackContainerFile(dir.file("packed"), dir.file("restored"))) << log.joined();
        EXPECT_EQ(readFile(dir.file("restored")), input);
    }
}

TEST_F(ContainerTest, EmptyInputPacksToValidContainer)
{
    writeFile(dir.file("empty"), {});
    // Preprocessing is requested here, so an empty input also has to pass through the executable
    // detection path.
    ASSERT_TRUE(PackContainerFile(dir.file("empty"), dir.file("packed"), true)) << log.joined();
    const Bytes packed = readFile(dir.file("packed"));
    ASSERT_GE(packed.size(), 7u);
    // Even an empty file gets the full header, starting with the container magic as written by
    // WriteVarint32.
    EXPECT_EQ(Bytes(packed.begin(), packed.begin() + 4), (Bytes{0xE9, 0xAE, 0xA8, 0x3F}));
    // "out" holds three bytes first, so a success must replace them with an empty file rather than
    // leave old content.
    writeFile(dir.file("out"), {'o', 'l', 'd'});
    ASSERT_TRUE(UnpackContainerFile(dir.file("packed"), dir.file("out"))) << log.joined();
    EXPECT_TRUE(readFile(dir.file("out")).empty());
}

TEST_F(ContainerTest, MissingInputFailsToPack)
{
    EXPECT_FALSE(PackContainerFile(dir.file("nothing"), dir.file("packed"), false));
    EXPECT_TRUE(log.contains("could not open file"));
    // A failed pack must not create the target file at all.
    EXPECT_FALSE(fileExists(dir.file("packed")));
}

TEST_F(ContainerTest, ExtraBytesAfterBlockAreIgnored)
{
    const Bytes payload = compressibleBytes(5000);
    ContainerFields fields;
    fields.crc = CalculateCrc(payload.data(), payload.size());
    // The four trailing bytes follow a valid block whose checksum is correct. Unpacking must
    // succeed and restore only the payload.
    ASSERT_TRUE(unpack(buildContainer(fields, payload, {1, 2, 3, 4})));
    EXPECT_EQ(readFile(dir.file("out")), payload);
}

// name becomes the test's name, container is the whole input file, and message must appear in the
// log.
struct MalformedCase {
    const char *name;
    Bytes container;
    const char *message;
};

// The serialised program of a small x64 file with one call.
Bytes goodProgram()
{
    // A tiny x64 ELF: the bytes E8 00 00 00 00 90 (a rel32 call, then a nop) sit in one section
    // whose address equals its offset. The whole file is mapped, so EncodeElement finds exactly
    // that one call.
    ElfFixture f = ElfFixture::x64();
    const uint64_t at = f.add({0xE8, 0, 0, 0, 0, 0x90});
    f.mapWholeFile();
    f.sections.push_back({1, at, at, 6});
    const Bytes file = f.build();
    WriteStreamSet set;
    EXPECT_EQ(EncodeElement(file.data(), file.size(), &set), PATCH_OK);
    WriteStream image;
    EXPECT_TRUE(set.CopyTo(&image));
    return Bytes(image.Buffer(), image.Buffer() + image.Length());
}

// A program whose one rel32 reference names a label that does not exist.
Bytes badProgram()
{
    // Ten hand-made streams. ReadEncodedProgram accepts them, so the failure only shows up when
    // the program is assembled.
    return streamSetImage({{0, 0}, {1, EncRel32}, {0}, {0}, {1, 7}, {0}, {0}, {0}, {}, {}});
}

std::vector<MalformedCase> malformedCases()
{
    const Bytes payload = compressibleBytes(3000);
    // All cases that get past the header share this checksum, so each one fails for its own reason
    // and not for a checksum mismatch.
    const uint32_t crc = CalculateCrc(payload.data(), payload.size());
    ContainerFields wrongCrc;
    wrongCrc.crc = crc + 1;
    ContainerFields wrongMagic;
    wrongMagic.magic = kContainerMagic + 1;
    wrongMagic.crc = crc;
    ContainerFields directive3;
    directive3.crc = crc;
    // No directive numbered 3 is known, so unpacking must stop after reading the header.
    directive3.directive = 3;
    ContainerFields directive2;
    // The checksum is left at 0. Each dis_and_diff case below expects a message from decoding the
    // body, which shows the body fails before any checksum comparison can decide the result.
    directive2.directive = kDirectiveDisAndDiff;
    Bytes truncated = buildContainer(ContainerFields{kContainerMagic, crc, 1}, payload);
    // Dropping the last three bytes ends the LZMA2 block before its end marker.
    truncated.resize(truncated.size() - 3);

    // The cases run from an empty file and a bare magic, through bad header fields and a broken
    // block, to dis_and_diff payloads that fail at later and later stages. These are: not a set,
    // one stream, a program stream that is not a set, an unreadable program, a program that does
    // not assemble, and a second stream {3} that is not a usable diff.
    return {
        {"Empty", {}, "could not open lzma file"},
        {"OnlyMagic", {0xE9, 0xAE, 0xA8, 0x3F}, "could not read lzma header"},
        {"WrongMagic", buildContainer(wrongMagic, payload), "not lzma file"},
        {"UnknownDirective", buildContainer(directive3, payload), "Unknown preprocessing dirrective"},
        {"CrcOffByOne", buildContainer(wrongCrc, payload), "crc mismatch"},
        {"TruncatedBlock", truncated, "could not decompress file"},
        {"DisAndDiffNotASet", buildContainer(directive2, payload), "could not init dif_and_dis set"},
        {"DisAndDiffOneStream", buildContainer(directive2, streamSetImage({{1, 2}})), "dis_and_diff too small"},
        {"DisAndDiffBadProgramSet", buildContainer(directive2, streamSetImage({{1, 2}, {3}})),
         "could not init program_source set"},
        {"DisAndDiffProgram", buildContainer(directive2, streamSetImage({streamSetImage({{}}), {3}})),
         "could not read encoded program"},
        {"DisAndDiffProgramDoesNotAssemble", buildContainer(directive2, streamSetImage({badProgram(), {3}})),
         "could not assemble program"},
        {"DisAndDiffBadDiff", buildContainer(directive2, streamSetImage({goodProgram(), {3}})), "could not apply diff"},
    };
}

class ContainerMalformed : public ContainerTest, public ::testing::WithParamInterface<MalformedCase>
{
};

TEST_P(ContainerMalformed, FailsWithMessageAndLeavesOutputUntouched)
{
    // Each case first fills "out" with "keep". The checks are: a failed unpack, the expected
    // message, every logged level being ERROR, and "out" left byte for byte as it was.
    const Bytes previous = {'k', 'e', 'e', 'p'};
    writeFile(dir.file("out"), previous);
    EXPECT_FALSE(unpack(GetParam().container));
    EXPECT_TRUE(log.contains(GetParam().message)) << log.joined();
    for (LogLevel level : log.levels)
        EXPECT_EQ(level, LogLevel_ERROR);
    EXPECT_EQ(readFile(dir.file("out")), previous);
    // No temporary output is left beside the target either.
    const int leftovers = std::system(("ls '" + dir.path() + "' | grep -q part").c_str());
    // grep -q exits with a nonzero status when no file name in the directory contains "part", so a
    // nonzero result means no partial output was left.
    EXPECT_NE(leftovers, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ContainerMalformed, ::testing::ValuesIn(malformedCases()),
                         [](const ::testing::TestParamInfo<MalformedCase> &info) { return info.param.name; });

TEST_F(ContainerTest, FailedUnpackCreatesNoOutput)
{
    // The magic, then two one-byte fields and no block at all. Because "out" never existed here,
    // the test checks that failure does not create it.
    EXPECT_FALSE(unpack({0xE9, 0xAE, 0xA8, 0x3F, 0, 3}));
    EXPECT_FALSE(fileExists(dir.file("out")));
}

TEST_F(ContainerTest, LimitStopsDecodingAtTheCap)
{
    // A few kilobytes of container that restore to 8 MiB: the shape of a decompression bomb.
    const Bytes payload(8 << 20, 'z');
    // The checksum must cover the full 8 MiB, so the only thing that can fail the first two cases
    // is the size limit.
    ContainerFields fields;
    fields.crc = CalculateCrc(payload.data(), payload.size());
    writeFile(dir.file("in"), buildContainer(fields, payload));
    struct Case {
        uint64_t limit;
        bool ok;
    };
    // The limit is inclusive. With 1 MiB, or payload.size() - 1 = 8388607, the output is too
    // large. With exactly 8388608 bytes it is accepted.
    for (const Case c : {Case{1 << 20, false}, Case{payload.size() - 1, false}, Case{payload.size(), true}}) {
        bool overLimit = !c.ok;
        EXPECT_EQ(UnpackContainerFile(dir.file("in"), dir.file("out"), c.limit, &overLimit), c.ok) << c.limit;
        EXPECT_EQ(overLimit, !c.ok) << c.limit;
        // The output file exists only after a successful unpack; a rejected bomb leaves nothing
        // behind.
        EXPECT_EQ(fileExists(dir.file("out")), c.ok) << c.limit;
    }
    // The message comes from the first case, where the limit is 1 << 20 = 1048576.
    EXPECT_TRUE(log.contains("restored file larger than 1048576 bytes"));
}

TEST_F(ContainerTest, UnwritableOutputIsReported)
{
    const Bytes payload = {'a'};
    ContainerFields fields;
    fields.crc = CalculateCrc(payload.data(), payload.size());
    writeFile(dir.file("in"), buildContainer(fields, payload));
    // The parent directory does not exist, so the failure happens at writing the output, after
    // decoding succeeded.
    EXPECT_FALSE(UnpackContainerFile(dir.file("in"), dir.file("no-such-dir/out")));
    EXPECT_TRUE(log.contains("could not write output file"));
}

// Text, then data that does not compress, then text: coded chunks, stored chunks and coded again.
Bytes mixedContent()
{
    // 150000 compressible bytes, 300000 random bytes and 100000 compressible bytes, joined into
    // 550000 bytes in that order.
    return joined({compressibleBytes(150000, 5), randomBytes(300000, 6), compressibleBytes(100000, 7)});
}

// Where the LZMA2 stream starts: after magic, checksum, directive, properties byte and size.
size_t streamStart(const Bytes &container)
{
    ReadStream in(container.data(), container.size());
    uint32_t magic, crc, directive, size;
    uint8_t properties;
    EXPECT_TRUE(in.ReadVarint32(&magic) && in.ReadVarint32(&crc) && in.ReadVarint32(&directive) &&
                in.Read(&properties, 1) && in.ReadVarint32(&size));
    // The stream starts after whatever the five header fields consumed. For example, a 100-byte
    // container with 80 bytes remaining after the reads starts its stream at offset 20.
    return container.size() - in.Remaining();
}

bool leftovers(const TempDir &dir)
{
    // True when any name in the directory contains "part", which is how leftover partial outputs
    // are found.
    return std::system(("ls '" + dir.path() + "' | grep -q part").c_str()) == 0;
}

TEST_F(ContainerTest, PackGivesTheSameBytesOnOneAndTwoThreads)
{
    const Bytes input = mixedContent();
    writeFile(dir.file("source"), input);
    Bytes packed[2];
    for (unsigned threads : {1u, 2u}) {
        // WriterTuning is built with 120000 and the thread count, and stays in force only for this
        // loop iteration's pack.
        WriterTuning tuning(120000, threads);
        ASSERT_TRUE(PackContainerFile(dir.file("source"), dir.file("packed"), false)) << log.joined();
        // threads is 1 or 2, so the results land in packed[0] and packed[1].
        packed[threads - 1] = readFile(dir.file("packed"));
    }
    // Splitting the work over two threads must not change a single byte of the container.
    EXPECT_TRUE(packed[0] == packed[1]);
    ASSERT_TRUE(UnpackContainerFile(dir.file("packed"), dir.file("restored"))) << log.joined();
    EXPECT_TRUE(readFile(dir.file("restored")) == input);
}

// A container of mixed content in short chunks, coded and stored, and the chunks of its stream.
class ContainerChunks : public ContainerTest
{
protected:
    void SetUp() override
    {
        writeFile(dir.file("source"), mixedContent());
        // The same tuning as the thread test, so the 550000 bytes are spread over several chunks.
        WriterTuning tuning(120000, 2);
        ASSERT_TRUE(PackContainerFile(dir.file("source"), dir.file("packed"), false)) << log.joined();
        container = readFile(dir.file("packed"));
        start = streamStart(container);
        // Chunk offsets are relative to the stream start, so later code adds start to index into
        // the container.
        chunks = lzma2Chunks(container.data() + start, container.size() - start);
    }

    Bytes container;
    size_t start = 0;
    std::vector<Lzma2ChunkHeader> chunks;
};

// A container cut at any chunk boundary of its stream, or inside a chunk's header, restores nothing.
TEST_F(ContainerChunks, CutAtEveryChunkBoundaryFailsAndLeavesNothing)
{
    // In the LZMA2 format, control 0 ends the stream, 2 is a stored chunk and 0x80 and above is an
    // LZMA-coded chunk. The fixture must contain at least six chunks, end with the end marker and
    // include a stored chunk.
    ASSERT_GT(chunks.size(), 5u);
    ASSERT_EQ(chunks.back().control, 0);
    EXPECT_TRUE(std::any_of(chunks.begin(), chunks.end(), [](const Lzma2ChunkHeader &c) { return c.control == 2; }));
    const Bytes previous = {'k', 'e', 'e', 'p'};
    for (const Lzma2ChunkHeader &chunk : chunks) {
        // Each chunk is cut at its first byte and one byte into its header. A cut at or past the
        // container's end would remove nothing, so it is skipped.
        for (const size_t cut : {chunk.offset, chunk.offset + 1}) {
            if (start + cut >= container.size())
                continue;
            SCOPED_TRACE("cut at stream offset " + std::to_string(cut));
            writeFile(dir.file("out"), previous);
            // The truncated container keeps the header and the first cut bytes of the stream.
            EXPECT_FALSE(unpack(Bytes(container.begin(), container.begin() + long(start + cut))));
            EXPECT_TRUE(log.contains("could not decompress file"));
            EXPECT_EQ(readFile(dir.file("out")), previous);
            EXPECT_FALSE(leftovers(dir));
        }
    }
}

// Chunk headers and a block size that promise more than the stream holds.
TEST_F(ContainerChunks, OverstatedSizesFailAndLeaveNothing)
{
    // Finds the first coded chunk (control 0x80 or more) and the first stored chunk (control 2).
    const auto coded =
        std::find_if(chunks.begin(), chunks.end(), [](const Lzma2ChunkHeader &c) { return c.control >= 0x80; });
    const auto stored =
        std::find_if(chunks.begin(), chunks.end(), [](const Lzma2ChunkHeader &c) { return c.control == 2; });
    ASSERT_TRUE(coded != chunks.end() && stored != chunks.end());

    Bytes hugeCodedChunk = container; // 2 MiB unpacked, the most a chunk header can claim
    // For a coded chunk, the low five bits of control plus the next two bytes hold the unpacked
    // size minus one. Setting all 21 bits gives 0x1FFFFF + 1 = 2097152 bytes, far more than the
    // chunk's data yields.
    hugeCodedChunk[start + coded->offset] |= 0x1F;
    hugeCodedChunk[start + coded->offset + 1] = hugeCodedChunk[start + coded->offset + 2] = 0xFF;
    Bytes storedChunkPastTheEnd = container;
    // Keeps the stored chunk's 3-byte header (control and a two-byte size) and only 1000 bytes
    // after it, so the chunk claims data past the end of the file.
    storedChunkPastTheEnd.resize(start + stored->offset + 3 + 1000);
    Bytes hugeBlock; // the largest size a block can declare, in front of the real stream
    ReadStream header(container.data(), container.size());
    uint32_t field;
    uint8_t properties;
    // Reads magic, checksum, directive and the properties byte, which leaves the reader at the
    // block's size field.
    ASSERT_TRUE(header.ReadVarint32(&field) && header.ReadVarint32(&field) && header.ReadVarint32(&field) &&
                header.Read(&properties, 1));
    WriteStream rewritten;
    // Copies the header up to the size field and writes 0xFFFFFFFF in its place. The real stream
    // then follows unchanged from start.
    ASSERT_TRUE(rewritten.Write(container.data(), container.size() - header.Remaining()) &&
                rewritten.WriteVarint32(0xFFFFFFFFu));
    ASSERT_TRUE(rewritten.Write(container.data() + start, container.size() - start));
    hugeBlock.assign(rewritten.Buffer(), rewritten.Buffer() + rewritten.Length());

    for (const Bytes *bad : {&hugeCodedChunk, &storedChunkPastTheEnd, &hugeBlock}) {
        // "out" is filled with one byte before each bad container, so it can be checked that the
        // byte survives.
        writeFile(dir.file("out"), {'k'});
        EXPECT_FALSE(unpack(*bad));
        EXPECT_TRUE(log.contains("could not decompress file"));
        EXPECT_EQ(readFile(dir.file("out")), Bytes{'k'});
        EXPECT_FALSE(leftovers(dir));
    }
}

// A file size limit in a child process stands for a full disk: the write fails half-way.
TEST_F(ContainerTest, FullDiskFailsPackAndUnpackAndLeavesNothing)
{
    // 400000 random bytes keep the packed file large, so both the pack output and the unpack
    // output exceed the file size limit.
    const Bytes input = joined({randomBytes(400000, 8), compressibleBytes(100000, 9)});
    writeFile(dir.file("source"), input);
    ASSERT_TRUE(PackContainerFile(dir.file("source"), dir.file("packed"), false)) << log.joined();
    struct Case {
        const char *command;
        const char *output;
    };
    for (const Case c : {Case{"pack", "full.pk"}, Case{"unpack", "full"}}) {
        const std::string input = std::string(c.command) == "pack" ? dir.file("source") : dir.file("packed");
        // An ignored SIGXFSZ stays ignored across exec, so the write fails with EFBIG instead.
        const std::string command = "trap '' XFSZ; ulimit -f 200; exec '" + std::string(ToolPaths::mvpatchTool()) +
                                    "' " + c.command + " '" + input + "' '" + dir.file(c.output) + "' 2>'" +
                                    dir.file("stderr") + "'";
        // In the child shell, ulimit -f caps any file it writes at 200 blocks, which is far below
        // either output. The tool is exec'd so that the limit and the ignored signal apply to it.
        const int status = std::system(("sh -c \"" + command + "\"").c_str());
        // The write must fail as a normal error exit with status 1, not kill the process with a
        // signal.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.command << " status " << status;
        const Bytes stderrBytes = readFile(dir.file("stderr"));
        EXPECT_NE(std::string(stderrBytes.begin(), stderrBytes.end()).find("could not write output file"),
                  std::string::npos)
            << c.command;
        // Neither the target nor any partial "part" file may remain after the failed write.
        EXPECT_FALSE(fileExists(dir.file(c.output))) << c.command;
        EXPECT_FALSE(leftovers(dir)) << c.command;
    }
}

uint32_t directiveOf(const Bytes &container)
{
    ReadStream in(container.data(), container.size());
    uint32_t magic = 0, crc = 0, directive = 0;
    EXPECT_TRUE(in.ReadVarint32(&magic) && in.ReadVarint32(&crc) && in.ReadVarint32(&directive));
    // Returns the third header varint. The magic and checksum are read only to skip past them.
    return directive;
}

struct PreprocessCase {
    const char *name;
    std::string path;
    // When true, the test packs a stripped copy of the file at path instead of the file itself.
    bool strip;
    // Whether dis_and_diff beats plain compression, so that it is kept; unset where that depends on
    // the file's exact bytes.
    std::optional<bool> smaller;
};

class ContainerPreprocess : public ContainerTest, public ::testing::WithParamInterface<PreprocessCase>
{
};

TEST_P(ContainerPreprocess, ExecutableRestoresByteForByteAndNeverGrows)
{
    const PreprocessCase &c = GetParam();
    std::string source = c.path;
    if (c.strip) {
        source = dir.file("stripped");
        // Tools and files that are absent on this machine skip the case, not fail it; readFile's
        // empty result stands for a missing file.
        if (std::system(("strip -o '" + source + "' '" + c.path + "' 2>/dev/null").c_str()) != 0)
            GTEST_SKIP() << "strip is not available";
    }
    const Bytes input = readFile(source);
    if (input.empty())
        GTEST_SKIP() << c.path << " is not on this machine";
    // The same source is packed with and without preprocessing, so the two container sizes can be
    // compared.
    ASSERT_TRUE(PackContainerFile(source, dir.file("packed"), true)) << log.joined();
    ASSERT_TRUE(PackContainerFile(source, dir.file("plain"), false)) << log.joined();
    const Bytes packed = readFile(dir.file("packed"));
    const bool smaller = packed.size() < readFile(dir.file("plain")).size();
    // The preprocessed container must say dis_and_diff exactly when it came out smaller than plain
    // compression, and must never be larger.
    EXPECT_EQ(directiveOf(packed), smaller ? kDirectiveDisAndDiff : kDirectivePlainLzma2) << log.joined();
    EXPECT_LE(packed.size(), readFile(dir.file("plain")).size());
    // Only the cases that set smaller pin down which form wins.
    if (c.smaller) {
        EXPECT_EQ(smaller, *c.smaller);
    }
    ASSERT_TRUE(UnpackContainerFile(dir.file("packed"), dir.file("restored"))) << log.joined();
    EXPECT_TRUE(readFile(dir.file("restored")) == input);
}

INSTANTIATE_TEST_SUITE_P(
    Machine, ContainerPreprocess,
    // Debug sections hold no code but are scanned as program data: their bogus references
    // may cost more than the code's real ones save, or name addresses outside every
    // segment, which fails the disassembly; which form wins depends on the build.
    ::testing::Values(PreprocessCase{"ProjectToolWithDebugSections", ToolPaths::mvpatchTool(), false, {}},
                      PreprocessCase{"ProjectToolStripped", ToolPaths::mvpatchTool(), true, true},
                      PreprocessCase{"Loader32", "/usr/lib32/ld-linux.so.2", false, true}),
    [](const ::testing::TestParamInfo<PreprocessCase> &info) { return info.param.name; });

TEST_F(ContainerTest, PreprocessFallsBackWhenDisAndDiffIsNotSmaller)
{
    struct Case {
        Bytes input;
        bool executable;
    };
    // The same one-call x64 ELF as goodProgram: it is detected, but it is too small for
    // dis_and_diff to save anything.
    ElfFixture f = ElfFixture::x64();
    const uint64_t at = f.add({0xE8, 0, 0, 0, 0, 0x90});
    f.mapWholeFile();
    f.sections.push_back({1, at, at, 6});
    for (const Case &c : {Case{compressibleBytes(20000), false}, Case{f.build(), true}}) {
        CaptureLog caught;
        writeFile(dir.file("source"), c.input);
        ASSERT_TRUE(PackContainerFile(dir.file("source"), dir.file("packed"), true)) << caught.joined();
        EXPECT_EQ(directiveOf(readFile(dir.file("packed"))), kDirectivePlainLzma2);
        // Plain text is never detected and so never falls back. The ELF logs its detection and the
        // fallback, yet both still restore exactly.
        EXPECT_EQ(caught.contains("falling back to default compression"), c.executable) << caught.joined();
        EXPECT_EQ(caught.contains("detected ELF_64_X64"), c.executable) << caught.joined();
        ASSERT_TRUE(UnpackContainerFile(dir.file("packed"), dir.file("restored")));
        EXPECT_EQ(readFile(dir.file("restored")), c.input);
    }
}

// A fat file of two real programs with bytes between, before and after them, in either order of
// its records: the disassembled form, whose difference copies each program from its reassembly,
// is kept and restores the file.
class ContainerFatPrograms : public ContainerTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(ContainerFatPrograms, DisAndDiffRestoresEveryProgramAndTheBytesAround)
{
    const bool descending = GetParam();
    const std::string stripped = dir.file("stripped");
    if (std::system(("strip -o '" + stripped + "' '" + ToolPaths::mvpatchTool() + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "strip is not available";
    const Bytes program = readFile(stripped);
    const Bytes between = compressibleBytes(5000);
    // Layout: a zeroed 4096-byte header area, the program at 4096, 5000 bytes between the copies,
    // the second copy, then 777 trailing bytes.
    Bytes fat(4096, 0);
    const size_t first = fat.size();
    fat.insert(fat.end(), program.begin(), program.end());
    fat.insert(fat.end(), between.begin(), between.end());
    const size_t second = fat.size();
    fat.insert(fat.end(), program.begin(), program.end());
    fat.insert(fat.end(), between.begin(), between.begin() + 777);
    // Writes value as a 32-bit big-endian number at byte at.
    const auto putBigEndian = [&fat](size_t at, size_t value) {
        for (int i = 0; i < 4; ++i)
            fat[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    };
    // The fat header holds the magic and a record count of 2. Each 20-byte record starts at 8,
    // with its offset at +8 and its size at +12, so record 0 uses bytes 16 and 20 and record 1
    // uses bytes 36 and 40.
    putBigEndian(0, 0xCAFEBABE);
    putBigEndian(4, 2);
    // With descending set, the first record names the later copy, so the walk must not rely on the
    // records being in offset order.
    const size_t offsets[2] = {descending ? second : first, descending ? first : second};
    for (size_t i = 0; i < 2; ++i) {
        putBigEndian(8 + 20 * i + 8, offsets[i]);
        putBigEndian(8 + 20 * i + 12, program.size());
    }
    writeFile(dir.file("fat"), fat);
    ASSERT_TRUE(PackContainerFile(dir.file("fat"), dir.file("packed"), true)) << log.joined();
    // Both copies must be recognised as separate x64 programs.
    EXPECT_EQ(std::count(log.messages.begin(), log.messages.end(), "detected ELF_64_X64"), 2) << log.joined();
    EXPECT_EQ(directiveOf(readFile(dir.file("packed"))), kDirectiveDisAndDiff) << log.joined();
    ASSERT_TRUE(UnpackContainerFile(dir.file("packed"), dir.file("restored"))) << log.joined();
    EXPECT_TRUE(readFile(dir.file("restored")) == fat);
}

INSTANTIATE_TEST_SUITE_P(Order, ContainerFatPrograms, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "DescendingOffsets" : "AscendingOffsets";
                         });

TEST_F(ContainerTest, FatWalkStopsAtARecordWhoseRangeWraps)
{
    ElfFixture f = ElfFixture::x64();
    const uint64_t at = f.add({0xE8, 0, 0, 0, 0, 0x90});
    f.mapWholeFile();
    f.sections.push_back({1, at, at, 6});
    const Bytes elf = f.build();
    Bytes fat(4096, 0);
    // The first record points at the ELF at 4096, and the third points at a second copy at 8192.
    const uint32_t records[3][2] = {{4096, static_cast<uint32_t>(elf.size())},
                                    {0xFFFFFFF0, 0x20}, // offset + size wraps to 0x10
                                    {8192, static_cast<uint32_t>(elf.size())}};
    auto putBigEndian = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            fat[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    };
    putBigEndian(0, 0xCAFEBABE);
    putBigEndian(4, 3);
    for (size_t i = 0; i < 3; ++i) {
        putBigEndian(8 + 20 * i + 8, records[i][0]);
        putBigEndian(8 + 20 * i + 12, records[i][1]);
    }
    fat.insert(fat.end(), elf.begin(), elf.end());
    // Padding to 8192 places the second ELF exactly where the third record points.
    fat.resize(8192, 0);
    fat.insert(fat.end(), elf.begin(), elf.end());
    writeFile(dir.file("fat"), fat);
    ASSERT_TRUE(PackContainerFile(dir.file("fat"), dir.file("packed"), true)) << log.joined();
    // Only one detection: the walk stops at the wrapping record and never reaches the third.
    EXPECT_EQ(std::count(log.messages.begin(), log.messages.end(), "detected ELF_64_X64"), 1) << log.joined();
    ASSERT_TRUE(UnpackContainerFile(dir.file("packed"), dir.file("restored")));
    // Stopping the walk early still packs and restores the whole file byte for byte.
    EXPECT_EQ(readFile(dir.file("restored")), fat);
}

TEST_F(ContainerTest, InputOf4GiBIsRefusedUpFront)
{
    // A sparse file: nothing of it is read before the size check.
    const int fd = ::open(dir.file("huge").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // off_t(1) << 32 = 4294967296 bytes. Without a file system that can make the file sparse, the
    // test is skipped.
    const bool sized = ::ftruncate(fd, off_t(1) << 32) == 0;
    ::close(fd);
    if (!sized)
        GTEST_SKIP() << "no sparse 4 GiB file on this file system";
    for (bool preprocess : {false, true}) {
        CaptureLog caught;
        // Both plain and preprocessed packing must refuse the file before creating any output.
        EXPECT_FALSE(PackContainerFile(dir.file("huge"), dir.file("packed"), preprocess));
        EXPECT_TRUE(caught.contains("could not pack file of 4294967296 bytes: 4 GiB or more")) << caught.joined();
        EXPECT_FALSE(fileExists(dir.file("packed")));
    }
}

TEST(ExecutableTypeName, NamesKnownKindsAndUnknownOthers)
{
    EXPECT_STREQ(ExecutableTypeName(5), "ELF_64_X64");
    EXPECT_STREQ(ExecutableTypeName(2), "EXE_ELF_32_X86");
    EXPECT_STREQ(ExecutableTypeName(0), "UNKNOWN");
    // 0 and the out-of-range 99 both map to "UNKNOWN"; only the known numbers get names.
    EXPECT_STREQ(ExecutableTypeName(99), "UNKNOWN");
}

} // namespace
} // namespace mvpatch
