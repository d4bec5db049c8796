// Tests of difference generation for large old inputs: the sampled index and seeks beyond 2 GiB.
#include "capturelog.h"
#include "diff.h"
#include "lzma2chunks.h"
#include "testfiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <sys/mman.h>
#include <vector>

namespace {

using mvpatch::ReadStream;
using mvpatch::WriteStream;

Bytes generate(const Bytes &old, const Bytes &neu, bool header, int method)
{
    ReadStream oldStream(old.data(), old.size()), newStream(neu.data(), neu.size());
    WriteStream patch;
    EXPECT_TRUE(mvpatch::GenerateDiff(&oldStream, &newStream, &patch, header, method));
    return Bytes(patch.Buffer(), patch.Buffer() + patch.Length());
}

Bytes apply(const uint8_t *old, size_t oldLength, const Bytes &patch, bool header)
{
    ReadStream oldStream(old, oldLength), patchStream(patch.data(), patch.size());
    WriteStream out;
    EXPECT_TRUE(mvpatch::ApplyDiff(&oldStream, &patchStream, &out, header));
    return Bytes(out.Buffer(), out.Buffer() + out.Length());
}

// Lowers a limit of the generator for the length of a test: the large-input threshold or the
// largest value of a triple field.
class Lowered
{
public:
    Lowered(const char *variable, size_t value) : variable_(variable)
    {
        ::setenv(variable, std::to_string(value).c_str(), 1);
    }
    ~Lowered() { ::unsetenv(variable_); }
    Lowered(const Lowered &) = delete;
    Lowered &operator=(const Lowered &) = delete;

private:
    const char *variable_;
};

struct LoweredThreshold : Lowered {
    explicit LoweredThreshold(size_t bytes) : Lowered("MVPATCH_LARGE_OLD", bytes) {}
};

// An archive of members, text and incompressible ones alike.
std::vector<Bytes> members(size_t count, size_t length, unsigned seed)
{
    std::vector<Bytes> all;
    for (size_t i = 0; i < count; ++i)
        all.push_back(i % 3 == 0 ? randomBytes(length, seed + unsigned(i))
                                 : compressibleBytes(length, seed + unsigned(i)));
    return all;
}

Bytes join(const std::vector<Bytes> &parts)
{
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The next release of an archive: members changed in scattered bytes, moved, added and removed.
struct ArchivePair {
    Bytes old, neu;
    size_t added = 0; // bytes of the new members, which no matcher can find
};

ArchivePair archivePair()
{
    const std::vector<Bytes> oldMembers = members(48, 20000, 10);
    std::vector<Bytes> newMembers = oldMembers;
    std::mt19937 rng(5);
    for (size_t i = 1; i < newMembers.size(); i += 4) { // changed: a byte in every few hundred
        for (size_t j = rng() % 300; j < newMembers[i].size(); j += 200 + rng() % 300)
            newMembers[i][j] ^= uint8_t(1 + rng() % 255);
    }
    std::swap(newMembers[5], newMembers[40]); // moved
    std::swap(newMembers[12], newMembers[30]);
    newMembers.erase(newMembers.begin() + 20); // removed
    newMembers.erase(newMembers.begin() + 33);
    ArchivePair pair;
    for (const size_t at : {3, 17, 44}) { // added
        newMembers.insert(newMembers.begin() + at, randomBytes(7000 + at, 900 + unsigned(at)));
        pair.added += 7000 + at;
    }
    pair.old = join(oldMembers);
    pair.neu = join(newMembers);
    return pair;
}

// Above the threshold the sampled index matches; its patches apply with every method and come
// close to the suffix array's.
TEST(LargeOldDiff, ArchiveWithChangedMovedAddedAndRemovedMembersGetsASmallPatch)
{
    const ArchivePair pair = archivePair();
    const Bytes bySuffixArray = generate(pair.old, pair.neu, false, 2);
    LoweredThreshold lowered(pair.old.size() - 1);
    for (const int method : {0, 1, 2}) {
        for (const bool header : {false, true}) {
            CaptureLog log;
            const Bytes patch = generate(pair.old, pair.neu, header, method);
            EXPECT_NE(log.joined().find("through a sampled index"), std::string::npos) << log.joined();
            EXPECT_EQ(apply(pair.old.data(), pair.old.size(), patch, header), pair.neu)
                << "method " << method << " header " << header;
        }
    }
    const Bytes bySampledIndex = generate(pair.old, pair.neu, false, 2);
    EXPECT_LT(bySampledIndex.size(), pair.added + pair.added / 5)
        << "about the added members' bytes; the new file has " << pair.neu.size();
    EXPECT_LT(bySampledIndex.size(), bySuffixArray.size() + bySuffixArray.size() / 10)
        << "against " << bySuffixArray.size() << " by the suffix array";
}

// Up to the threshold the suffix array matches as before, to the same bytes.
TEST(LargeOldDiff, OldInputsUpToTheThresholdKeepTheirPatches)
{
    const ArchivePair pair = archivePair();
    const Bytes before = generate(pair.old, pair.neu, true, 2);
    LoweredThreshold lowered(pair.old.size());
    CaptureLog log;
    EXPECT_EQ(generate(pair.old, pair.neu, true, 2), before);
    EXPECT_EQ(log.joined().find("sampled index"), std::string::npos) << log.joined();
}

// Copies, insertions and seeks beyond a triple field's range (lowered here from 2^31 - 1) go on in
// further triples; the patch still applies, with either matcher.
TEST(LargeOldDiff, LongCopiesInsertionsAndSeeksSplitIntoTriplesThatFit)
{
    const ArchivePair pair = archivePair();
    for (const size_t threshold : {pair.old.size(), size_t(0)}) {
        LoweredThreshold lowered(threshold);
        const Bytes whole = generate(pair.old, pair.neu, true, 0);
        Lowered field("MVPATCH_TRIPLE_FIELD", 1000);
        const Bytes split = generate(pair.old, pair.neu, true, 0);
        EXPECT_GT(split.size(), whole.size()) << "more triples";
        EXPECT_EQ(apply(pair.old.data(), pair.old.size(), split, true), pair.neu) << threshold;
    }
}

// A block as the whole-buffer writer writes it from content, with the window its properties byte
// names (the chunk length chosen below caps every window to a value the byte names exactly).
Bytes wholeBlock(const uint8_t *content, size_t length, uint8_t properties)
{
    const uint32_t window = uint32_t(2 | (properties & 1)) << (properties / 2 + 11);
    WriteStream out;
    EXPECT_TRUE(mvpatch::WriteLzma2(content, length, &out, window, mvpatch::Lzma2Content::Difference));
    return Bytes(out.Buffer(), out.Buffer() + out.Length());
}

// Where a patch without header has its payload: after the method byte and the new size.
size_t payloadOffset(const Bytes &patch)
{
    ReadStream in(patch.data(), patch.size());
    uint8_t method;
    uint32_t size;
    EXPECT_TRUE(in.Read(&method, 1) && in.ReadVarint32(&size));
    return patch.size() - in.Remaining();
}

// The blocks back to back from offset on, each as the whole-buffer writer writes its content.
Bytes wholeBlocks(const Bytes &patch, size_t offset, const std::vector<std::pair<const uint8_t *, size_t>> &contents)
{
    ReadStream in(patch.data() + offset, patch.size() - offset);
    Bytes all;
    for (const auto &[content, length] : contents) {
        if (in.Empty())
            return {};
        const Bytes block = wholeBlock(content, length, *in.Current());
        all.insert(all.end(), block.begin(), block.end());
        WriteStream skipped;
        EXPECT_TRUE(mvpatch::ReadLzma2(&in, &skipped));
    }
    return all;
}

// The compressed payloads, made and compressed piece by piece, are the blocks the whole-buffer
// writer makes of the raw payload, with either matcher and on one or two threads.
TEST(LargeOldDiff, CompressedPayloadsAreTheBlocksOfTheRawPayload)
{
    const ArchivePair pair = archivePair();
    for (const size_t threshold : {pair.old.size(), size_t(0)}) {
        LoweredThreshold lowered(threshold);
        const Bytes raw = generate(pair.old, pair.neu, false, 0);
        const size_t payload = payloadOffset(raw);
        ReadStream lengthFields(raw.data() + payload, raw.size() - payload);
        uint32_t control, diff, extra;
        ASSERT_TRUE(lengthFields.ReadVarint32(&control) && lengthFields.ReadVarint32(&diff) &&
                    lengthFields.ReadVarint32(&extra));
        const uint8_t *const runs = lengthFields.Current();
        ASSERT_EQ(lengthFields.Remaining(), size_t(control) + diff + extra);
        ASSERT_GT(diff, 4u << 16) << "the diff run fills several chunks";
        for (const unsigned threads : {1u, 2u}) {
            WriterTuning tuning(64 << 10, threads);
            const Bytes one = generate(pair.old, pair.neu, false, 1);
            EXPECT_TRUE(Bytes(one.begin() + long(payloadOffset(one)), one.end()) ==
                        wholeBlocks(one, payloadOffset(one),
                                    {{runs, control}, {runs + control, diff}, {runs + control + diff, extra}}))
                << "method 1, threshold " << threshold << ", threads " << threads;
            const Bytes two = generate(pair.old, pair.neu, false, 2);
            EXPECT_TRUE(Bytes(two.begin() + long(payloadOffset(two)), two.end()) ==
                        wholeBlocks(two, payloadOffset(two), {{raw.data() + payload, raw.size() - payload}}))
                << "method 2, threshold " << threshold << ", threads " << threads;
        }
    }
}

// Inputs that the index cannot sample or search: shorter than its window on either side.
TEST(LargeOldDiff, InputsShorterThanTheWindowRoundTrip)
{
    LoweredThreshold lowered(0);
    const Bytes text = compressibleBytes(3000, 4);
    const std::vector<std::pair<Bytes, Bytes>> pairs = {
        {Bytes(text.begin(), text.begin() + 20), text},
        {text, Bytes(text.begin() + 100, text.begin() + 120)},
        {Bytes{1}, Bytes{}},
        {text, text},
    };
    for (const auto &[old, neu] : pairs)
        EXPECT_EQ(apply(old.data(), old.size(), generate(old, neu, true, 0), true), neu) << old.size();
}

// An old input of 2 GiB and a little more, zero but for three members far apart: the new input
// copies them in an order that needs a seek back of more than 2^31 bytes, which the patch makes in
// two steps.
TEST(LargeOldDiff, MembersBeyond2GiBAreCopiedWithSplitSeeks)
{
#if defined(__SANITIZE_THREAD__)
    // One thread, nothing to race; the race detector would write shadow for every byte read.
    GTEST_SKIP() << "2 GiB of reads under the race detector";
#endif
    const size_t length = (size_t(1) << 31) + (size_t(1) << 20);
    // Address space: untouched pages read as zeros and take no memory.
    void *region = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    uint8_t *old = static_cast<uint8_t *>(region);
    const size_t offsets[] = {0, (size_t(1) << 30) + 12345, length - 70000};
    std::vector<Bytes> placed;
    for (size_t i = 0; i < 3; ++i) {
        placed.push_back(randomBytes(60000, 70 + unsigned(i)));
        std::copy(placed[i].begin(), placed[i].end(), old + offsets[i]);
    }
    const Bytes inserted = randomBytes(1000, 80);
    const Bytes neu = join({placed[2], inserted, placed[0], placed[1], placed[2]});

    ReadStream oldStream(old, length), newStream(neu.data(), neu.size());
    WriteStream patch;
    ASSERT_TRUE(mvpatch::GenerateDiff(&oldStream, &newStream, &patch, true, 1));
    const Bytes patchBytes(patch.Buffer(), patch.Buffer() + patch.Length());
    EXPECT_LT(patchBytes.size(), inserted.size() + 1000) << "the members are copied, not inserted";
    EXPECT_EQ(apply(old, length, patchBytes, true), neu);
    ::munmap(region, length);
}

} // namespace
