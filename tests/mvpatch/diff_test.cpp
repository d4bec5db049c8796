// Tests of the binary difference patch: hand-built patches for every failure, and round trips.
#include "capturelog.h"
#include "crc.h"
#include "diff.h"
#include "filesink.h"
#include "lzma2source.h"
#include "lzmaio.h"
#include "memorysource.h"
#include "testfiles.h"
#include "writestreamsink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <vector>

namespace {

using mvpatch::ReadStream;
using mvpatch::WriteStream;

// One control entry of a patch, as the apply reads it: copy bytes are taken from the old position
// with diff bytes added, extra bytes are inserted from the extra run, and then seek moves the old
// position. All three are signed, so the reject cases can write negative values.
struct Triple {
    int32_t copy, extra, seek;
};

// Writes patches field by field, so each test can break exactly one thing.
struct PatchBuilder {
    // When set, build writes the magic and, if writeCrc is set, the CRC varint ahead of the method
    // byte; the same flag must be handed to the apply.
    bool header = false;
    std::string magic = "MVDIFF10";
    bool writeCrc = true;
    uint32_t crc = 0;
    // 0 writes the runs raw, 1 compresses each run as its own LZMA2 block, and 2 compresses the
    // whole raw payload, lengths included, as one block. A negative value writes no method byte,
    // and a value such as 3 is written as is.
    int method = 0;
    // Cleared only to cut the patch off right after the method byte (or the header), so the new
    // size and everything after it are absent.
    bool writeSize = true;
    uint32_t newSize = 0;
    std::vector<Triple> triples;
    Bytes diff;
    Bytes extra;
    // These bytes skip the signed varint encoding, so a case can end control inside a triple or
    // leave unreadable bytes that must never be reached.
    Bytes rawControl; // appended after the triples, for control bytes that are not whole triples
    // Method 0 lengths as written; negative means the true length.
    int64_t lengthOverride[3] = {-1, -1, -1};

    // Encodes every triple as three signed varints in copy, extra, seek order, then appends
    // rawControl unchanged.
    Bytes control() const
    {
        WriteStream s;
        for (const Triple &t : triples)
            EXPECT_TRUE(s.WriteVarint32Signed(t.copy) && s.WriteVarint32Signed(t.extra) &&
                        s.WriteVarint32Signed(t.seek));
        Bytes out(s.Buffer(), s.Buffer() + s.Length());
        out.insert(out.end(), rawControl.begin(), rawControl.end());
        return out;
    }

    Bytes rawPayload() const
    {
        // The runs are laid out control first, then diff, then extra; the apply relies on this
        // order for both the lengths and the data.
        const Bytes runs[3] = {control(), diff, extra};
        WriteStream s;
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(
                s.WriteVarint32(uint32_t(lengthOverride[i] >= 0 ? lengthOverride[i] : int64_t(runs[i].size()))));
        for (const Bytes &run : runs)
            EXPECT_TRUE(s.Write(run.data(), run.size()));
        return Bytes(s.Buffer(), s.Buffer() + s.Length());
    }

    Bytes build() const
    {
        WriteStream s;
        if (header) {
            EXPECT_TRUE(s.Write(magic.data(), magic.size()));
            if (writeCrc) {
                EXPECT_TRUE(s.WriteVarint32(crc));
            }
        }
        // A method byte is written for any method that is not negative, so an invalid one still
        // reaches the parser.
        if (method >= 0) {
            const uint8_t byte = uint8_t(method);
            EXPECT_TRUE(s.Write(&byte, 1));
        }
        // The early return leaves out the size and the payload, for cases where the patch ends
        // before the new size.
        if (!writeSize)
            return Bytes(s.Buffer(), s.Buffer() + s.Length());
        EXPECT_TRUE(s.WriteVarint32(newSize));
        // Method 1 writes no lengths; each run is a separate compressed block, so its length comes
        // from the block itself and lengthOverride has no effect here.
        if (method == 1) {
            for (const Bytes &run : {control(), diff, extra})
                EXPECT_TRUE(mvpatch::WriteLzma2(run.data(), run.size(), &s));
        } else if (method == 2) {
            // Method 2 compresses the same bytes that method 0 writes raw, so lengthOverride also
            // reaches it inside the block.
            const Bytes payload = rawPayload();
            EXPECT_TRUE(mvpatch::WriteLzma2(payload.data(), payload.size(), &s));
        } else if (method == 0) {
            const Bytes payload = rawPayload();
            EXPECT_TRUE(s.Write(payload.data(), payload.size()));
        }
        return Bytes(s.Buffer(), s.Buffer() + s.Length());
    }
};

struct ApplyResult {
    bool ok;
    Bytes output;
    // Measured as the distance the patch cursor moved, so bytes after the patch must stay
    // uncounted.
    size_t consumed; // patch bytes the apply moved past
    // The output buffer's capacity after the apply; the reject cases bound it to show that no
    // buffer was sized from a size the patch only claims.
    size_t capacity;
};

// Applies through the in-memory form with a single old stream, and gathers what the cases assert
// about the output, the patch cursor and the buffer.
ApplyResult apply(const Bytes &old, const Bytes &patch, bool header)
{
    ReadStream oldStream(old.data(), old.size());
    ReadStream patchStream(patch.data(), patch.size());
    WriteStream out;
    ApplyResult r;
    r.ok = mvpatch::ApplyDiff(&oldStream, &patchStream, &out, header);
    r.output.assign(out.Buffer(), out.Buffer() + out.Length());
    r.consumed = size_t(patchStream.Current() - patchStream.Start());
    r.capacity = out.Capacity();
    // The old stream is only read through its position, so its cursor must still sit at its start
    // when the apply returns, whether it succeeds or fails.
    EXPECT_EQ(oldStream.Current(), oldStream.Start()) << "the old input is read in place, not consumed";
    return r;
}

// The same through the form that reads the patch as a source: handed out piece bytes at a time,
// with at most held bytes of control and diff runs read into memory.
ApplyResult applyStreamed(const Bytes &old, const Bytes &patch, bool header, size_t piece, uint64_t held)
{
    const ReadStream oldStream(old.data(), old.size());
    // The memory source hands the patch out piece bytes per read, so a piece of 1 makes every
    // field cross read boundaries.
    mvpatch::MemorySource source(ReadStream(patch.data(), patch.size()), piece);
    WriteStream out;
    mvpatch::WriteStreamSink sink(&out);
    ApplyResult r;
    // The old input is passed as an array of one part, together with the patch length and the held
    // limit that decides whether runs are read into memory.
    r.ok = mvpatch::ApplyDiff(&oldStream, 1, &source, patch.size(), &sink, header, held);
    r.output.assign(out.Buffer(), out.Buffer() + out.Length());
    // Whatever the source still holds after the apply was never consumed, so the rest of the patch
    // gives the consumed count.
    r.consumed = patch.size() - source.Rest().Remaining();
    r.capacity = out.Capacity();
    return r;
}

// Both ways the streamed form reads the runs: held in memory, and read by forks of the source.
constexpr uint64_t kHeldLimits[] = {mvpatch::kHeldRunsLimit, 0};

// Generates a patch from in-memory inputs; both inputs must be read to their ends, and the caller
// receives the patch bytes.
Bytes generate(const Bytes &old, const Bytes &neu, bool header, int method,
               mvpatch::DiffInput input = mvpatch::DiffInput::Files)
{
    ReadStream oldStream(old.data(), old.size());
    ReadStream newStream(neu.data(), neu.size());
    WriteStream patch;
    EXPECT_TRUE(mvpatch::GenerateDiff(&oldStream, &newStream, &patch, header, method, input));
    EXPECT_TRUE(oldStream.Empty());
    EXPECT_TRUE(newStream.Empty());
    return Bytes(patch.Buffer(), patch.Buffer() + patch.Length());
}

// Eight distinct old bytes, so each byte shows exactly which old position a copy came from.
const Bytes kOld = {10, 20, 30, 40, 50, 60, 70, 80};

// A patch that turns kOld into {11, 22, 'x', 'y', 80}: copy two bytes with differences, insert
// two, seek to the last old byte and copy it unchanged.
PatchBuilder validPatch()
{
    // Traced: the first triple copies old positions 0 and 1 (10, 20) plus diff 1, 2 into 11, 22,
    // and inserts 'x', 'y'. The old position is then 2, and the seek of 5 moves it to 7, where the
    // second triple copies 80 plus diff 0. That makes five bytes, which matches newSize.
    PatchBuilder p;
    p.newSize = 5;
    p.triples = {{2, 2, 5}, {1, 0, 0}};
    p.diff = {1, 2, 0};
    p.extra = {'x', 'y'};
    return p;
}
const Bytes kExpected = {11, 22, 'x', 'y', 80};

// ---- Apply: the format's own cases ----

TEST(ApplyDiff, SameContentAppliesIdenticallyWithEveryMethodAndHeader)
{
    for (int method = 0; method <= 2; ++method) {
        for (bool header : {false, true}) {
            PatchBuilder p = validPatch();
            p.method = method;
            p.header = header;
            // The CRC is set even without a header; the builder writes it only when header is
            // true.
            p.crc = mvpatch::CalculateCrc(kExpected.data(), kExpected.size());
            const Bytes patch = p.build();
            const ApplyResult r = apply(kOld, patch, header);
            EXPECT_TRUE(r.ok) << "method " << method << " header " << header;
            EXPECT_EQ(r.output, kExpected);
            // The whole patch is consumed for every method, including the compressed ones.
            EXPECT_EQ(r.consumed, patch.size());
        }
    }
}

TEST(ApplyDiff, EmptyOutputReadsNoTripleAndChecksNothingButCrcOfNothing)
{
    // With new size zero and no triples, the output is complete before any control is read.
    PatchBuilder p;
    p.header = true;
    // This CRC is accepted for the empty output, while zero gives a CRC mismatch, so the CRC of no
    // bytes is still checked.
    p.crc = 0xFFFFFFFFu;
    p.rawControl = {0xFF}; // would be a broken varint if it were read
    EXPECT_TRUE(apply(kOld, p.build(), true).ok);
    p.crc = 0;
    CaptureLog log;
    EXPECT_FALSE(apply(kOld, p.build(), true).ok);
    EXPECT_TRUE(log.contains("crc mismatch")) << log.joined();
}

TEST(ApplyDiff, TripleWithOnlyExtraBytesInserts)
{
    PatchBuilder p;
    p.newSize = 5;
    p.triples = {{0, 5, 0}};
    p.extra = {1, 2, 3, 4, 5};
    // No old input is needed when no triple copies anything.
    const ApplyResult r = apply({}, p.build(), false);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.output, Bytes({1, 2, 3, 4, 5}));
}

TEST(ApplyDiff, NegativeSeekAfterLastTripleIsNotAnError)
{
    PatchBuilder p;
    p.newSize = 2;
    // The seek of -100 would move before the old start, but output is already complete, so no copy
    // ever uses that position.
    p.triples = {{2, 0, -100}};
    p.diff = {0, 0};
    EXPECT_TRUE(apply(kOld, p.build(), false).ok);
}

TEST(ApplyDiff, LeftoverControlDiffAndExtraBytesAreIgnored)
{
    PatchBuilder p = validPatch();
    // After the two valid triples the output reaches newSize 5, so the third triple, its diff and
    // extra bytes, and the two 0xFF bytes are never read.
    p.triples.push_back({1, 1, 0});
    p.diff.push_back(9);
    p.extra.push_back(9);
    p.rawControl = {0xFF, 0xFF};
    const ApplyResult r = apply(kOld, p.build(), false);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.output, kExpected);
}

TEST(ApplyDiff, PatchCursorStopsRightAfterThePatch)
{
    for (int method = 0; method <= 2; ++method) {
        PatchBuilder p = validPatch();
        p.method = method;
        Bytes patch = p.build();
        const size_t length = patch.size();
        // The three trailing bytes must stay unread, so a patch can be followed by other data in
        // the same stream.
        patch.insert(patch.end(), {7, 7, 7});
        const ApplyResult r = apply(kOld, patch, false);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.consumed, length) << "method " << method;
    }
}

TEST(ApplyDiff, OldInputStartsAtTheStreamsCurrentPosition)
{
    const Bytes old = {99, 99, 10, 20};
    ReadStream oldStream(old.data(), old.size());
    // After the skip the old stream starts at 10, 20; diff 1, 1 gives 11, 21, which proves copies
    // count from the current position and not from the buffer start.
    ASSERT_TRUE(oldStream.Skip(2));
    PatchBuilder p;
    p.newSize = 2;
    p.triples = {{2, 0, 0}};
    p.diff = {1, 1};
    const Bytes patch = p.build();
    ReadStream patchStream(patch.data(), patch.size());
    WriteStream out;
    ASSERT_TRUE(mvpatch::ApplyDiff(&oldStream, &patchStream, &out, false));
    EXPECT_EQ(Bytes(out.Buffer(), out.Buffer() + out.Length()), Bytes({11, 21}));
}

// Old input given in parts (empty ones too) must read as their concatenation: copies that cross
// part boundaries, seeks back into earlier parts, and a copy past the end refused as for one part.
TEST(ApplyDiff, OldInputInPartsReadsAsTheirConcatenation)
{
    const Bytes old = randomBytes(3000);
    // The new input is old[1500, 3000) followed by old[0, 1600), with two single-bit changes, so
    // the patch copies across the middle and seeks back to the start.
    Bytes neu(old.begin() + 1500, old.end());
    neu.insert(neu.end(), old.begin(), old.begin() + 1600);
    neu[10] ^= 1;
    neu[2000] ^= 1;
    const Bytes patch = generate(old, neu, false, 0);
    PatchBuilder tooLong;
    // A copy of four bytes against an old input of three, so it must fail however the old input is
    // split.
    tooLong.newSize = 4;
    tooLong.triples = {{4, 0, 0}};
    tooLong.diff = {0, 0, 0, 0};
    const Bytes shortOld(old.begin(), old.begin() + 3);
    // Each list gives the cut points; zero cuts make one part, a cut at 0 or at 3000 makes an
    // empty first or last part, and the repeated 1 makes an empty part in the middle.
    const std::vector<std::vector<size_t>> cutsCases = {{}, {0}, {1499, 1500, 1501}, {1, 1, 2999}, {3000}, {700, 2300}};
    for (const std::vector<size_t> &cuts : cutsCases) {
        std::vector<ReadStream> parts;
        size_t start = 0;
        for (size_t cut : cuts) {
            parts.emplace_back(old.data() + start, cut - start);
            start = cut;
        }
        // The last part runs from the final cut to the end of old, so there is always one more
        // part than cuts.
        parts.emplace_back(old.data() + start, old.size() - start);
        ReadStream patchStream(patch.data(), patch.size());
        WriteStream out;
        ASSERT_TRUE(mvpatch::ApplyDiff(parts.data(), parts.size(), &patchStream, &out, false)) << cuts.size();
        EXPECT_EQ(Bytes(out.Buffer(), out.Buffer() + out.Length()), neu) << cuts.size();
    }
    // One byte, an empty part and two bytes: the copy must fail with position 0 and length 4 in
    // its message, as it would for one part of three bytes.
    const ReadStream shortParts[3] = {ReadStream(shortOld.data(), 1), ReadStream(), ReadStream(shortOld.data() + 1, 2)};
    const Bytes tooLongPatch = tooLong.build();
    ReadStream patchStream(tooLongPatch.data(), tooLongPatch.size());
    WriteStream out;
    CaptureLog log;
    EXPECT_FALSE(mvpatch::ApplyDiff(shortParts, 3, &patchStream, &out, false));
    EXPECT_TRUE(log.contains("Corrupt patch copy of 4 bytes at old position 0"));
}

// ---- Apply: every way a patch can be broken, one flaw per case ----

struct BrokenPatch {
    const char *name;
    std::function<void(PatchBuilder *)> breakIt;
    const char *message; // expected log entry
};

class ApplyDiffRejects : public ::testing::TestWithParam<BrokenPatch>
{
};

// Each broken patch is applied through the in-memory form and through the streamed form with both
// held limits and both piece sizes. Every way must fail with the same log message and without a
// large allocation.
TEST_P(ApplyDiffRejects, WithItsMessage)
{
    for (int method = 0; method <= 2; ++method) {
        PatchBuilder p = validPatch();
        p.method = method;
        p.crc = mvpatch::CalculateCrc(kExpected.data(), kExpected.size());
        GetParam().breakIt(&p);
        // A case that changes the method byte builds the same patch on every pass, so it runs only
        // on the method 0 pass.
        if (p.method != method && method != 0)
            continue; // the case is about the method byte itself; one run is enough
        CaptureLog log;
        const ApplyResult r = apply(kOld, p.build(), p.header);
        EXPECT_FALSE(r.ok) << "method " << method;
        EXPECT_TRUE(log.contains(GetParam().message)) << "method " << method << ":\n" << log.joined();
        // 4096 bounds the output buffer, so a huge declared new size or run length cannot have
        // been allocated up front.
        EXPECT_LE(r.capacity, size_t(4096)) << "no allocation follows a claimed size";
        for (const uint64_t held : kHeldLimits) {
            for (const size_t piece : {size_t(1), ~size_t(0)}) {
                CaptureLog streamedLog;
                const ApplyResult s = applyStreamed(kOld, p.build(), p.header, piece, held);
                EXPECT_FALSE(s.ok) << "method " << method << " held " << held << " piece " << piece;
                EXPECT_TRUE(streamedLog.contains(GetParam().message))
                    << "method " << method << " held " << held << " piece " << piece << ":\n"
                    << streamedLog.joined();
                EXPECT_LE(s.capacity, size_t(4096)) << "no allocation follows a claimed size";
            }
        }
    }
}

const BrokenPatch kBrokenPatches[] = {
    {"MagicDiffersInLastByte",
     [](PatchBuilder *p) {
         p->header = true;
         // Only the last magic byte differs, so the whole magic must be compared.
         p->magic = "MVDIFF11";
     },
     "Corrupt patch header"},
    {"HeaderShorterThanMagic",
     [](PatchBuilder *p) {
         p->header = true;
         // Five magic bytes and nothing after them: the patch ends before the magic does.
         p->magic = "MVDIF";
         p->writeCrc = false;
         p->method = -1;
         p->writeSize = false;
     },
     "Truncated patch header"},
    {"CrcMissing",
     [](PatchBuilder *p) {
         p->header = true;
         // The full magic is written but nothing follows it.
         p->writeCrc = false;
         p->method = -1;
         p->writeSize = false;
     },
     "Could not read crc"},
    {"CrcWrong",
     [](PatchBuilder *p) {
         p->header = true;
         // Flipping one bit of the right CRC gives a patch that applies correctly up to the final
         // check.
         p->crc ^= 1;
     },
     "crc mismatch"},
    {"MethodThree", [](PatchBuilder *p) { p->method = 3; }, "Invalid compression method"},
    {"MethodMissing",
     [](PatchBuilder *p) {
         p->method = -1;
         p->writeSize = false;
     },
     "Could not read compression method"},
    {"NewSizeMissing", [](PatchBuilder *p) { p->writeSize = false; }, "Could not read new size"},
    {"ControlEndsEarly", [](PatchBuilder *p) { p->triples.pop_back(); }, "Corrupt patch reading control"},
    {"ControlEndsInsideTriple",
     [](PatchBuilder *p) {
         p->triples.pop_back();
         // A triple's copy and extra are present but its seek is missing, so control ends inside
         // the triple.
         p->rawControl = {2, 0};
     },
     "Corrupt patch reading control"},
    {"HugeDeclaredNewSize", [](PatchBuilder *p) { p->newSize = 0xFFFFFFFFu; }, "Corrupt patch reading control"},
    {"ExtraPastNewSize", [](PatchBuilder *p) { p->triples[0].extra = 4; }, "Corrupt patch"},
    {"NegativeExtra", [](PatchBuilder *p) { p->triples[0].extra = -1; }, "Corrupt patch extra of -1 bytes"},
    {"ExtraStreamShort", [](PatchBuilder *p) { p->extra.pop_back(); }, "Corrupt patch extra of 2 bytes"},
    {"CopyPastOldEnd", [](PatchBuilder *p) { p->triples[0].seek = 6; },
     "Corrupt patch copy of 1 bytes at old position 8"},
    {"NegativeCopy", [](PatchBuilder *p) { p->triples[1].copy = -1; },
     "Corrupt patch copy of -1 bytes at old position 7"},
    {"SeekBeforeOldStartFailsEvenAnEmptyCopy",
     [](PatchBuilder *p) {
         // The position becomes 2 - 3 = -1. Even a copy of zero bytes there is refused, and one
         // extra byte keeps the output at five bytes.
         p->triples[0].seek = -3;
         p->triples[1].copy = 0;
         p->triples[1].extra = 1;
         p->extra.push_back('z');
     },
     "Corrupt patch copy of 0 bytes at old position -1"},
    {"CopyPastNewSize", [](PatchBuilder *p) { p->newSize = 1; }, "Corrupt patch copy of 2 bytes at old position 0"},
    {"DiffStreamShort", [](PatchBuilder *p) { p->diff.pop_back(); }, "Corrupt patch copy of 1 bytes at old position 7"},
    {"RunsPastPatchEnd",
     [](PatchBuilder *p) {
         // The lengths are written for method 0 only, so a compressed pass switches to method 0
         // and the guard in the test body skips that pass.
         if (p->method == 0)
             p->lengthOverride[2] = 3;
         else
             p->method = 0, p->lengthOverride[2] = 3; // lengths exist only in the raw layout
     },
     "Corrupt patch lengths: 12 bytes of runs but 11 left"},
    {"HugeRunLengths",
     [](PatchBuilder *p) {
         p->method = 0;
         p->lengthOverride[0] = 0xFFFFFFFFu;
         p->lengthOverride[1] = 0xFFFFFFFFu;
         p->lengthOverride[2] = 0xFFFFFFFFu;
     },
     "Corrupt patch lengths: 12884901885 bytes of runs but 11 left"},
};

// The case name becomes the test name, so each name must be a valid, unique identifier.
INSTANTIATE_TEST_SUITE_P(BadInput, ApplyDiffRejects, ::testing::ValuesIn(kBrokenPatches),
                         [](const ::testing::TestParamInfo<BrokenPatch> &info) { return info.param.name; });

TEST(ApplyDiff, CorruptCompressedBlockFailsWithTheBlockReadersMessage)
{
    for (int method : {1, 2}) {
        PatchBuilder p = validPatch();
        p.method = method;
        Bytes patch = p.build();
        // The compressed blocks come last, so cutting four bytes always lands inside the final
        // block, whatever the method.
        patch.resize(patch.size() - 4); // cut into the last block's stream
        CaptureLog log;
        EXPECT_FALSE(apply(kOld, patch, false).ok);
        EXPECT_NE(log.joined().find("Error uncompressing data "), std::string::npos) << log.joined();
    }
}

// ---- Generate ----

// The new size is a 32-bit field; the old input has no limit of its own (see the large-old tests).
TEST(GenerateDiff, RefusesNewInputsOf4GiBWithoutTouchingThem)
{
    const size_t huge = size_t(1) << 32;
    // Address space only: the size check must come before any byte is read.
    void *region = ::mmap(nullptr, huge, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    const uint8_t *bytes = static_cast<const uint8_t *>(region);
    const Bytes small = {1, 2, 3};
    struct Case {
        ReadStream old, neu;
        const char *message;
    } cases[] = {
        {ReadStream(small.data(), small.size()), ReadStream(bytes, huge), " new stream too large"},
        {ReadStream(bytes, huge), ReadStream(bytes, huge), " new stream too large"},
        {ReadStream(small.data(), small.size()), ReadStream(bytes, huge - 1), nullptr},
    };
    for (Case &c : cases) {
        if (!c.message)
            continue; // 2^32 - 1 is allowed, but generating it is a benchmark's job
        CaptureLog log;
        WriteStream patch;
        EXPECT_FALSE(mvpatch::GenerateDiff(&c.old, &c.neu, &patch, false, 0));
        EXPECT_TRUE(log.contains(c.message)) << log.joined();
        // A refused generation leaves the patch output empty.
        EXPECT_EQ(patch.Length(), 0u);
    }
    ::munmap(region, huge);
}

TEST(GenerateDiff, RejectsUnknownMethod)
{
    CaptureLog log;
    ReadStream old(kOld.data(), kOld.size()), neu(kExpected.data(), kExpected.size());
    WriteStream patch;
    EXPECT_FALSE(mvpatch::GenerateDiff(&old, &neu, &patch, false, 3));
    EXPECT_TRUE(log.contains("Invalid compression method"));
}

TEST(GenerateDiff, WritesTheDocumentedLayout)
{
    const Bytes old = compressibleBytes(5000, 3);
    Bytes neu = old;
    neu[100] ^= 0x55;
    // One flipped byte in compressible data, written raw with a header, so each field can be read
    // back directly.
    const Bytes patch = generate(old, neu, true, 0);
    ASSERT_GT(patch.size(), 10u);
    EXPECT_EQ(std::string(patch.begin(), patch.begin() + 8), "MVDIFF10");
    ReadStream s(patch.data() + 8, patch.size() - 8);
    uint32_t crc, size, controlLength, diffLength, extraLength;
    uint8_t method;
    // After the eight magic bytes come the CRC varint, the method byte and the new size, then the
    // three run lengths.
    ASSERT_TRUE(s.ReadVarint32(&crc) && s.Read(&method, 1) && s.ReadVarint32(&size));
    EXPECT_EQ(crc, mvpatch::CalculateCrc(neu.data(), neu.size()));
    EXPECT_EQ(method, 0);
    EXPECT_EQ(size, neu.size());
    ASSERT_TRUE(s.ReadVarint32(&controlLength) && s.ReadVarint32(&diffLength) && s.ReadVarint32(&extraLength));
    EXPECT_EQ(uint64_t(diffLength) + extraLength, neu.size()) << "every new byte is a diff or an extra byte";
    // The three runs fill the rest of the patch exactly.
    EXPECT_EQ(s.Remaining(), uint64_t(controlLength) + diffLength + extraLength);
    EXPECT_EQ(diffLength, neu.size()) << "one changed byte keeps a single alignment";
    EXPECT_LE(controlLength, 5u) << "one triple of small numbers";
}

// The window bounds the encoder's memory when generating and the decoder's when applying: it
// follows the payload's size, an eighth of it between 64 KiB and 256 KiB, never beyond the payload.
TEST(GenerateDiff, CompressedPayloadWindowFollowsItsSize)
{
    // The encoder rounds a window up to 2^k or 3 * 2^(k-1) bytes.
    const struct {
        size_t length;
        uint64_t least, most;
    } cases[] = {
        {0, 4096, 4096}, {4096, 4096, 8192}, {1 << 20, 128u << 10, 192u << 10}, {4 << 20, 256u << 10, 256u << 10}};
    for (const auto &c : cases) {
        const Bytes old(c.length, 0);
        Bytes neu = old;
        if (!neu.empty())
            neu[neu.size() / 2] = 1;
        const Bytes patch = generate(old, neu, false, 2);
        ReadStream s(patch.data(), patch.size());
        uint8_t method, properties;
        uint32_t size;
        // For method 2 the compressed block starts right after the new size, and its first byte is
        // the LZMA2 properties byte.
        ASSERT_TRUE(s.Read(&method, 1) && s.ReadVarint32(&size) && s.Read(&properties, 1));
        // The LZMA2 window from its properties byte: an even value p gives 2 << (p / 2 + 11), an
        // odd one 3 << (p / 2 + 11), e.g. 0 gives 4096 and 1 gives 6144.
        const uint64_t window = uint64_t(2 | (properties & 1)) << (properties / 2 + 11);
        EXPECT_GE(window, c.least) << c.length << " bytes";
        EXPECT_LE(window, c.most) << c.length << " bytes";
    }
}

// Edits applied to a base to give old and new inputs of realistic shapes.
struct Edit {
    const char *name;
    std::function<void(Bytes *old, Bytes *neu)> make;
};

Bytes slice(const Bytes &b, size_t from, size_t to)
{
    // Copies the half-open range [from, to) of b.
    return Bytes(b.begin() + long(from), b.begin() + long(to));
}

// Program-like bytes: repeated instruction shapes with varying operands, so that exact matches
// are short and alignments must be followed through changes.
Bytes programLike(size_t length, unsigned seed)
{
    // Seeded, so each call with the same seed gives the same bytes and the round trips stay
    // reproducible.
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < length) {
        const uint8_t shapes[][3] = {{0x48, 0x8b, 0x45}, {0xe8, 0, 0}, {0x89, 0xc7, 0x31}, {0x0f, 0x84, 0}};
        const auto &shape = shapes[rng() % 4];
        // Each record is a three-byte shape plus four operand bytes below 16, seven bytes in all;
        // the last record is cut by the resize.
        out.insert(out.end(), shape, shape + 3);
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(rng() % 16));
    }
    out.resize(length);
    return out;
}

const Edit kEdits[] = {
    {"RandomUnrelated",
     [](Bytes *o, Bytes *n) {
         *o = randomBytes(20000, 1);
         *n = randomBytes(15000, 2);
     }},
    {"Identical",
     [](Bytes *o, Bytes *n) {
         *o = compressibleBytes(30000, 4);
         *n = *o;
     }},
    {"EmptyOld",
     [](Bytes *o, Bytes *n) {
         o->clear();
         *n = compressibleBytes(3000, 5);
     }},
    {"EmptyNew",
     [](Bytes *o, Bytes *n) {
         *o = compressibleBytes(3000, 6);
         n->clear();
     }},
    {"BothEmpty",
     [](Bytes *o, Bytes *n) {
         o->clear();
         n->clear();
     }},
    {"TinyInputs",
     [](Bytes *o, Bytes *n) {
         *o = {1};
         *n = {2, 1};
     }},
    {"Insertions",
     [](Bytes *o, Bytes *n) {
         *o = programLike(60000, 7);
         *n = *o;
         const Bytes fresh = randomBytes(700, 8);
         // Positions run from high to low, so each insertion leaves the earlier positions in
         // place. Lengths are at % 600 + 50, for example 250 bytes at 50000, and never exceed the
         // 700 fresh bytes.
         for (size_t at : {50000, 31000, 17, 0})
             n->insert(n->begin() + long(at), fresh.begin(), fresh.begin() + long(at % 600 + 50));
     }},
    {"Deletions",
     [](Bytes *o, Bytes *n) {
         *o = programLike(60000, 9);
         *n = *o;
         // High to low again, so each 333-byte deletion starts where intended in the unchanged
         // prefix.
         for (size_t at : {55000, 30000, 2000, 0})
             n->erase(n->begin() + long(at), n->begin() + long(at + 333));
     }},
    {"MovedBlocks",
     [](Bytes *o, Bytes *n) {
         *o = programLike(80000, 10);
         const Bytes &b = *o;
         *n = slice(b, 60000, 80000);
         const Bytes mid = slice(b, 20000, 60000), head = slice(b, 0, 20000);
         n->insert(n->end(), head.begin(), head.end());
         n->insert(n->end(), mid.begin(), mid.end());
         n->insert(n->end(), head.begin(), head.begin() + 5000); // and a block copied twice
     }},
    {"BytewiseChanges",
     [](Bytes *o, Bytes *n) {
         *o = programLike(70000, 11);
         *n = *o;
         std::mt19937 rng(12);
         for (int i = 0; i < 900; ++i)
             (*n)[rng() % n->size()] += uint8_t(1 + rng() % 3);
     }},
    {"ShiftedPointers",
     [](Bytes *o, Bytes *n) {
         *o = programLike(70000, 13);
         *n = *o;
         // 64 bytes of 0x90 are inserted at 35000, a multiple of the seven-byte record length, so
         // the records after it shift by an amount that is not a multiple of seven.
         n->insert(n->begin() + 35000, 64, 0x90);
         // A stride of seven from 1 visits the byte after each record's first byte before the
         // insertion; the walk covers the whole new input.
         for (size_t i = 1; i + 1 < n->size(); i += 7)
             if ((*n)[i - 1] == 0xe8)
                 (*n)[i] += 64; // relative calls across the insertion change
     }},
    {"LongRuns",
     [](Bytes *o, Bytes *n) {
         *o = Bytes(50000, 0);
         *n = Bytes(70000, 0);
         (*n)[40000] = 1;
     }},
    {"NearlyAlignedRepeats",
     [](Bytes *o, Bytes *n) {
         // Long matches elsewhere that the current alignment nearly covers are passed over
         // in large steps; the bytes between must still come out right.
         const Bytes base = programLike(3000, 14);
         // Three copies of the base, each with every 100th to 102nd byte flipped from a different
         // starting offset, so no copy matches the new input exactly.
         for (int copy = 0; copy < 3; ++copy) {
             Bytes variant = base;
             for (size_t i = size_t(copy) * 37; i < variant.size(); i += 100 + size_t(copy))
                 variant[i] ^= 0x40;
             o->insert(o->end(), variant.begin(), variant.end());
         }
         *n = base;
         // The new input flips its own bytes every 150 bytes from offset 11, so it differs from
         // every old copy in places of its own.
         for (size_t i = 11; i < n->size(); i += 150)
             (*n)[i] ^= 0x40;
     }},
    {"FarShortPieces",
     [](Bytes *o, Bytes *n) {
         // Pieces of 8 to 40 bytes from far away: the short ones become extra bytes.
         *o = programLike(200000, 15);
         *n = slice(*o, 0, 100000);
         std::mt19937 rng(16);
         // Walking down in steps of 500 keeps each insertion point inside the unchanged prefix.
         // The pieces come from old[100000, 190000), a range absent from the new input's base.
         for (size_t at = n->size() - 500; at > 500; at -= 500) {
             const size_t from = 100000 + rng() % 90000, length = 8 + rng() % 33;
             n->insert(n->begin() + long(at), o->begin() + long(from), o->begin() + long(from + length));
         }
     }},
    {"PeriodicText",
     [](Bytes *o, Bytes *n) {
         // Twenty thousand bytes with period five, so matches exist at every fifth offset and the
         // inserted pair breaks the period at 9999.
         for (int i = 0; i < 4000; ++i)
             o->insert(o->end(), {'a', 'b', 'c', 'a', 'b'});
         *n = *o;
         n->insert(n->begin() + 9999, {'c', 'c'});
     }},
};

struct RoundTrip {
    Edit edit;
    int method;
    bool header;
};

class GenerateDiffRoundTrip : public ::testing::TestWithParam<RoundTrip>
{
};

TEST_P(GenerateDiffRoundTrip, AppliesBackToTheNewInputDeterministically)
{
    Bytes old, neu;
    GetParam().edit.make(&old, &neu);
    const Bytes patch = generate(old, neu, GetParam().header, GetParam().method);
    CaptureLog log;
    const ApplyResult r = apply(old, patch, GetParam().header);
    ASSERT_TRUE(r.ok) << log.joined();
    EXPECT_TRUE(r.output == neu);
    EXPECT_EQ(r.consumed, patch.size());
    // A second generation of the same inputs must give the same bytes, not only an equivalent
    // patch.
    EXPECT_EQ(generate(old, neu, GetParam().header, GetParam().method), patch) << "generation is deterministic";
}

std::vector<RoundTrip> roundTrips()
{
    // Every edit with every method and with and without a header.
    std::vector<RoundTrip> all;
    for (const Edit &edit : kEdits)
        for (int method = 0; method <= 2; ++method)
            for (bool header : {false, true})
                all.push_back({edit, method, header});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Edits, GenerateDiffRoundTrip, ::testing::ValuesIn(roundTrips()),
                         [](const ::testing::TestParamInfo<RoundTrip> &info) {
                             // The name joins the edit name, the method number and an optional
                             // header suffix.
                             return std::string(info.param.edit.name) + "_Method" + std::to_string(info.param.method) +
                                    (info.param.header ? "_Header" : "");
                         });

class StreamedApply : public ::testing::TestWithParam<Edit>
{
};

// The form that reads the patch as a source gives the new input whatever the pieces it is read
// in: from memory or from a decoder, with the runs held or read through forks, into memory or into
// a file written in chunks.
TEST_P(StreamedApply, GivesTheNewInputWhateverThePieces)
{
    Bytes old, neu;
    GetParam().make(&old, &neu);
    const ReadStream oldStream(old.data(), old.size());
    TempDir dir;
    for (int method = 0; method <= 2; ++method) {
        const Bytes patch = generate(old, neu, true, method);
        for (const uint64_t held : kHeldLimits) {
            // Pieces of 1, of 4093 bytes and unlimited.
            for (const size_t piece : {size_t(1), size_t(4093), ~size_t(0)}) {
                CaptureLog log;
                const ApplyResult r = applyStreamed(old, patch, true, piece, held);
                ASSERT_TRUE(r.ok) << "method " << method << " held " << held << " piece " << piece << "\n"
                                  << log.joined();
                EXPECT_TRUE(r.output == neu) << "method " << method << " held " << held << " piece " << piece;
                if (held != 0) {
                    // Only when runs are held must the source be consumed to the patch's end; with
                    // forks the main source may stop earlier.
                    EXPECT_EQ(r.consumed, patch.size()) << "the extra run is read from the source itself";
                }
            }
            WriteStream block;
            // The whole patch is compressed once more and read through a decoding source, so the
            // apply's reads cross decoder boundaries.
            ASSERT_TRUE(mvpatch::WriteLzma2(patch.data(), patch.size(), &block));
            mvpatch::Lzma2Source decoded{ReadStream(block), 100};
            ASSERT_TRUE(decoded.Open());
            WriteStream out;
            mvpatch::WriteStreamSink sink(&out);
            EXPECT_TRUE(mvpatch::ApplyDiff(&oldStream, 1, &decoded, patch.size(), &sink, true, held));
            EXPECT_TRUE(Bytes(out.Buffer(), out.Buffer() + out.Length()) == neu) << "method " << method;
            // No fork of the decoding source may have failed, even though the apply returned
            // success.
            EXPECT_FALSE(decoded.FamilyFailed());
        }
        mvpatch::MemorySource source(ReadStream(patch.data(), patch.size()), 777);
        // Chunks of 1 byte for method 1 and 4096 bytes otherwise, so file writes are cut at both
        // sizes.
        mvpatch::FileSink file(dir.file("new"), method == 1 ? 1 : 4096);
        ASSERT_TRUE(file.IsOpen());
        // Method 2 reads runs through forks and the others hold up to 1 MiB, so the file path
        // meets both ways of reading.
        ASSERT_TRUE(mvpatch::ApplyDiff(&oldStream, 1, &source, patch.size(), &file, true, method == 2 ? 0 : 1 << 20));
        // The sink's running CRC is compared before Finish, then the file read back must match
        // too.
        EXPECT_EQ(file.Crc(), mvpatch::CalculateCrc(neu.data(), neu.size()));
        ASSERT_TRUE(file.Finish());
        EXPECT_TRUE(readFile(dir.file("new")) == neu) << "method " << method;
    }
}

INSTANTIATE_TEST_SUITE_P(Edits, StreamedApply, ::testing::ValuesIn(kEdits),
                         [](const ::testing::TestParamInfo<Edit> &info) { return std::string(info.param.name); });

TEST(GenerateDiff, RandomEditsRoundTrip)
{
    // A fixed seed makes the sixty rounds the same on every run.
    std::mt19937 rng(2024);
    for (int round = 0; round < 60; ++round) {
        Bytes old = round % 2 ? programLike(rng() % 20000, rng()) : randomBytes(rng() % 20000, rng());
        Bytes neu = old;
        const int edits = int(rng() % 20);
        // Stops once the new input is empty, which also keeps at a valid index below its size.
        for (int e = 0; e < edits && !neu.empty(); ++e) {
            const size_t at = rng() % neu.size();
            // The length is clamped, so an erase never passes the end.
            const size_t length = std::min<size_t>(rng() % 500, neu.size() - at);
            switch (rng() % 4) {
            case 0: neu.erase(neu.begin() + long(at), neu.begin() + long(at + length)); break;
            case 1: {
                const Bytes fresh = randomBytes(length, rng());
                neu.insert(neu.begin() + long(at), fresh.begin(), fresh.end());
                break;
            }
            case 2: {
                // Reached only with a non-empty new input, which starts as old and grows only if
                // old was non-empty, so the modulo never divides by zero.
                const size_t from = rng() % old.size();
                const size_t n = std::min(length, old.size() - from);
                neu.insert(neu.begin() + long(at), old.begin() + long(from), old.begin() + long(from + n));
                break;
            }
            default: neu[at] = uint8_t(rng());
            }
        }
        const int method = int(rng() % 3);
        const bool header = rng() % 2;
        const Bytes patch = generate(old, neu, header, method);
        const ApplyResult r = apply(old, patch, header);
        ASSERT_TRUE(r.ok) << "round " << round;
        ASSERT_TRUE(r.output == neu) << "round " << round;
    }
}

TEST(GenerateDiff, SmallEditsGiveSmallPatches)
{
    Bytes old, neu;
    // kEdits[6] is Insertions and kEdits[1] is Identical; reordering kEdits changes which inputs
    // are used here.
    kEdits[6].make(&old, &neu); // insertions
    const Bytes patch = generate(old, neu, false, 2);
    // The inserted bytes are random (about 1.3 KB); the rest should cost little.
    EXPECT_LT(patch.size(), 2000u);
    kEdits[1].make(&old, &neu); // identical
    // An identical input of 30000 bytes must still cost under 120 bytes with a header.
    EXPECT_LT(generate(old, neu, true, 2).size(), 120u);
}

TEST(GenerateDiff, EncodedProgramsFollowNearbyAlignmentsOfShiftedTables)
{
    const Bytes old = shiftedTable(false), neu = shiftedTable(true);
    const Bytes asFiles = generate(old, neu, false, 2);
    // The same inputs generated as encoded programs; that patch must still apply to the exact new
    // input.
    const Bytes asPrograms = generate(old, neu, false, 2, mvpatch::DiffInput::EncodedPrograms);
    const ApplyResult r = apply(old, asPrograms, false);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.output == neu);
    // Staying on the old alignment after each insertion costs every record after it.
    EXPECT_LT(asPrograms.size() * 3, asFiles.size()) << asPrograms.size() << " against " << asFiles.size();
}

} // namespace
