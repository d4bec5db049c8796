// Tests of read cursors, write buffers, varints and stream sets.
#include "capturelog.h"
#include "memorysource.h"
#include "sourcereader.h"
#include "streams.h"
#include "zerorunsource.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

// Lets the failed-allocation tests see a null return under AddressSanitizer too.
extern "C" const char *__asan_default_options()
{
    // Under AddressSanitizer a failed allocation would otherwise stop the process, and
    // FailedAllocationSticks needs Reserve to see the null and report false.
    return "allocator_may_return_null=1";
}

namespace mvpatch {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the written bytes out so tests can compare them with == against a literal; a stream
// holding nothing has Length() 0, so the range is empty even when Buffer() is null.
Bytes contents(const WriteStream &stream)
{
    return Bytes(stream.Buffer(), stream.Buffer() + stream.Length());
}

// One decode case: the input bytes, whether ReadVarint32 should succeed, and the value it must
// produce when it does.
struct VarintCase {
    Bytes bytes;
    bool ok;
    uint32_t value;
};

class VarintRead : public ::testing::TestWithParam<VarintCase>
{
};

TEST_P(VarintRead, DecodesOrFailsWithoutMoving)
{
    const VarintCase &c = GetParam();
    ReadStream stream(c.bytes.data(), c.bytes.size());
    // Preset to a value no case decodes to, so a failed read that still wrote its output would be
    // caught.
    uint32_t value = 12345;
    EXPECT_EQ(stream.ReadVarint32(&value), c.ok);
    if (c.ok) {
        EXPECT_EQ(value, c.value);
        // Each successful case is exactly one varint, so success must consume every byte.
        EXPECT_TRUE(stream.Empty());
    } else {
        EXPECT_EQ(value, 12345u);
        // A failed read must leave the cursor at the start, not after the bytes it examined.
        EXPECT_EQ(stream.Current(), stream.Start());
    }
}

// Seven bits per byte, low group first, high bit meaning more follows: {0xAC, 0x02} is 0x2C = 44
// plus 2 << 7 = 256, giving 300. The fifth byte is the last one read and its bits above 32 are
// dropped, so 0x7F there still gives 0xFFFFFFFF; a fifth byte with its high bit set fails, as does
// input that ends mid-value.
INSTANTIATE_TEST_SUITE_P(Cases, VarintRead,
                         ::testing::Values(VarintCase{{0x00}, true, 0}, VarintCase{{0x7F}, true, 127},
                                           VarintCase{{0x80, 0x01}, true, 128}, VarintCase{{0xAC, 0x02}, true, 300},
                                           VarintCase{{0x80, 0x00}, true, 0}, // non-minimal is accepted
                                           VarintCase{{0x80, 0x80, 0x80, 0x80, 0x10}, true, 0},
                                           VarintCase{{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, true, 0xFFFFFFFF},
                                           VarintCase{{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, true, 0xFFFFFFFF},
                                           VarintCase{{0x80, 0x80, 0x80, 0x80, 0x80}, false, 0},
                                           VarintCase{{0x80, 0x80}, false, 0}, VarintCase{{}, false, 0}));

TEST(Varint, RoundTripsUnsignedAndSignedExtremes)
{
    // Values on each side of the points where the encoding grows a byte: 127/128 (one to two),
    // 16383/16384 (two to three), 0x0FFFFFFF/0x10000000 (four to five).
    const uint32_t unsignedValues[] = {0, 1, 127, 128, 16383, 16384, 0x0FFFFFFF, 0x10000000, 0xFFFFFFFF};
    // Signed values map by zigzag, as KnownEncodings shows: 63 becomes 126 and -64 becomes 127,
    // the last one-byte codes, while 64 (128) and -65 (129) need two bytes.
    const int32_t signedValues[] = {
        0, 1, -1, 63, -64, 64, -65, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()};
    WriteStream out;
    for (uint32_t v : unsignedValues)
        ASSERT_TRUE(out.WriteVarint32(v));
    for (int32_t v : signedValues)
        ASSERT_TRUE(out.WriteVarint32Signed(v));
    // All values are written before any is read, so each read must find the end of its varint from
    // the bytes alone.
    ReadStream in(out);
    for (uint32_t v : unsignedValues) {
        uint32_t got;
        ASSERT_TRUE(in.ReadVarint32(&got));
        EXPECT_EQ(got, v);
    }
    for (int32_t v : signedValues) {
        int32_t got;
        ASSERT_TRUE(in.ReadVarint32Signed(&got));
        EXPECT_EQ(got, v);
    }
    EXPECT_TRUE(in.Empty());
}

TEST(Varint, KnownEncodings)
{
    WriteStream out;
    ASSERT_TRUE(out.WriteVarint32(300));
    ASSERT_TRUE(out.WriteVarint32Signed(-1));
    ASSERT_TRUE(out.WriteVarint32Signed(1));
    ASSERT_TRUE(out.WriteVarint32(20090218));
    // -1 encodes as 0x01 and 1 as 0x02, so the signed form interleaves negatives and positives
    // instead of writing two's-complement bits, which for -1 would take five bytes.
    EXPECT_EQ(contents(out), (Bytes{0xAC, 0x02, 0x01, 0x02, 0xEA, 0x9A, 0xCA, 0x09}));
}

TEST(VarintDeathTest, SizeBeyond32BitsIsFatal)
{
    // A size of 2^32 does not fit a 32-bit varint; the writer ends the process with exit code 1
    // instead of returning false, so the call runs in a death-test child.
    EXPECT_EXIT(
        {
            WriteStream out;
            (void)out.WriteSizeVarint32(size_t(1) << 32);
        },
        ::testing::ExitedWithCode(1), "");
}

TEST(ReadStream, ShortReadAndSkipLeaveCursor)
{
    const uint8_t data[] = {1, 2, 3};
    ReadStream stream(data, sizeof data);
    uint8_t out[4] = {};
    // A Read or Skip longer than what remains fails as a whole and moves nothing, as the
    // Remaining() of 3 confirms.
    EXPECT_FALSE(stream.Read(out, 4));
    EXPECT_FALSE(stream.Skip(4));
    EXPECT_EQ(stream.Remaining(), 3u);
    EXPECT_TRUE(stream.Read(out, 2));
    EXPECT_EQ(out[1], 2);
    EXPECT_TRUE(stream.Skip(1));
    EXPECT_TRUE(stream.Empty());
}

// One Take call: skip some bytes first, then take count; ok says whether a pointer into the region
// should come back.
struct TakeCase {
    size_t skipped; // bytes already read from the 8-byte region
    size_t count;
    bool ok;
};

class ReadStreamTake : public ::testing::TestWithParam<TakeCase>
{
};

TEST_P(ReadStreamTake, ReturnsBytesInPlaceOrNullWithoutMoving)
{
    const TakeCase &c = GetParam();
    const uint8_t data[8] = {10, 11, 12, 13, 14, 15, 16, 17};
    ReadStream stream(data, sizeof data);
    ASSERT_TRUE(stream.Skip(c.skipped));
    // Take hands out a pointer into the caller's data, so success is checked by address, not by
    // content.
    const uint8_t *taken = stream.Take(c.count);
    if (c.ok) {
        EXPECT_EQ(taken, data + c.skipped);
        EXPECT_EQ(stream.Current(), data + c.skipped + c.count);
    } else {
        EXPECT_EQ(taken, nullptr);
        EXPECT_EQ(stream.Current(), data + c.skipped);
    }
}

// With skipped 1, skipped + SIZE_MAX wraps to 0, which an unchecked bound test would accept; both
// SIZE_MAX cases must fail.
INSTANTIATE_TEST_SUITE_P(Edges, ReadStreamTake,
                         ::testing::Values(TakeCase{0, 8, true},  // exactly the whole region
                                           TakeCase{3, 5, true},  // exactly to the end
                                           TakeCase{3, 6, false}, // one past the end
                                           TakeCase{8, 0, true},  // zero bytes at the end
                                           TakeCase{8, 1, false}, // nothing left
                                           TakeCase{0, SIZE_MAX, false}, TakeCase{1, SIZE_MAX, false}));

TEST(ReadStream, TakingZeroBytesOfAnEmptyRegionSucceeds)
{
    // A default ReadStream covers no bytes, yet Take(0) still returns non-null, so null alone
    // marks failure.
    ReadStream empty;
    EXPECT_NE(empty.Take(0), nullptr);
    EXPECT_EQ(empty.Take(1), nullptr);
}

struct ViewCase {
    uint64_t offset;
    uint64_t size;
    bool ok;
};

class ReadStreamView : public ::testing::TestWithParam<ViewCase>
{
};

TEST_P(ReadStreamView, CoversTheRangeOrFailsOverflowFirst)
{
    const ViewCase &c = GetParam();
    const uint8_t data[16] = {};
    ReadStream stream(data, sizeof data);
    ASSERT_TRUE(stream.Skip(5)); // views count from the start, not from the cursor
    // A one-byte region the output view starts on, so a failed View can be seen to leave its
    // output untouched.
    const uint8_t marker = 0;
    ReadStream view(&marker, 1);
    EXPECT_EQ(stream.View(c.offset, c.size, &view), c.ok);
    // RangeFits gets the same cases, so the free function and View agree on every edge.
    EXPECT_EQ(RangeFits(c.offset, c.size, sizeof data), c.ok);
    if (c.ok) {
        EXPECT_EQ(view.Start(), data + c.offset);
        EXPECT_EQ(view.Remaining(), c.size);
    } else {
        EXPECT_EQ(view.Start(), &marker);
        EXPECT_EQ(view.Remaining(), 1u);
    }
    // Making a view never moves the parent's cursor.
    EXPECT_EQ(stream.Current(), data + 5);
}

// {8, UINT64_MAX - 3} sums to 2^64 + 4, which wraps to 4 and would pass a check of the sum against
// 16; {1ull << 32, 4} would fit if the offset were cut to 32 bits. Both must fail.
INSTANTIATE_TEST_SUITE_P(Edges, ReadStreamView,
                         ::testing::Values(ViewCase{0, 16, true}, ViewCase{4, 12, true},  // exact end
                                           ViewCase{4, 13, false}, ViewCase{16, 0, true}, // zero size at the end
                                           ViewCase{17, 0, false}, ViewCase{0, 0, true},
                                           // offset + size wraps to a small number
                                           ViewCase{8, UINT64_MAX - 3, false}, ViewCase{UINT64_MAX, 2, false},
                                           ViewCase{UINT64_MAX, 0, false}, ViewCase{1ull << 32, 4, false}));

TEST(WriteStream, GrowsByDoublingFrom256AndReservesExactly)
{
    WriteStream out;
    const uint8_t byte = 7;
    ASSERT_TRUE(out.Write(&byte, 1));
    // The first write allocates 256 bytes, the smallest buffer.
    EXPECT_EQ(out.Capacity(), 256u);
    std::vector<uint8_t> block(300, 1);
    ASSERT_TRUE(out.Write(block.data(), block.size()));
    // 300 more bytes need 301 in all, so the buffer doubles once, to 512.
    EXPECT_EQ(out.Capacity(), 512u);
    ASSERT_TRUE(out.Reserve(1000));
    // Reserve counts from the current length and allocates exactly: 301 + 1000 = 1301, with no
    // doubling.
    EXPECT_EQ(out.Capacity(), 1301u);
    ASSERT_TRUE(out.Reserve(10)); // never shrinks
    EXPECT_EQ(out.Capacity(), 1301u);
    EXPECT_EQ(out.Length(), 301u);
    EXPECT_EQ(out.Buffer()[0], 7);

    WriteStream reserved;
    ASSERT_TRUE(reserved.Reserve(3));
    // Even a reservation of 3 bytes gets the 256-byte minimum.
    EXPECT_EQ(reserved.Capacity(), 256u);
}

TEST(WriteStream, FailedAllocationSticks)
{
    WriteStream out;
    const uint8_t byte = 1;
    ASSERT_TRUE(out.Write(&byte, 1));
    // Half of SIZE_MAX cannot be allocated; the stream reports false and drops the byte it held.
    EXPECT_FALSE(out.Reserve(std::numeric_limits<size_t>::max() / 2));
    EXPECT_TRUE(out.Failed());
    EXPECT_EQ(out.Length(), 0u);
    // Once failed, every later call fails, even a zero-length write, so callers may check Failed()
    // once at the end.
    EXPECT_FALSE(out.Write(&byte, 1));
    EXPECT_FALSE(out.Write(&byte, 0));
    EXPECT_FALSE(out.Reserve(1));
}

TEST(WriteStream, LengthOverflowFailsWithoutDamage)
{
    WriteStream out;
    const uint8_t byte = 1;
    ASSERT_TRUE(out.Write(&byte, 1));
    // 1 + SIZE_MAX overflows size_t; the write is refused before any allocation, so the stream is
    // not marked failed and keeps its byte.
    EXPECT_FALSE(out.Write(&byte, std::numeric_limits<size_t>::max()));
    EXPECT_FALSE(out.Failed());
    EXPECT_EQ(out.Length(), 1u);
}

TEST(WriteStream, AppendMovesBytesAndEmptiesSource)
{
    WriteStream a, b;
    ASSERT_TRUE(a.Write("ab", 2));
    ASSERT_TRUE(b.Write("cd", 2));
    // Append takes b's bytes and leaves b with no buffer at all, as if newly made.
    ASSERT_TRUE(a.Append(&b));
    EXPECT_EQ(contents(a), (Bytes{'a', 'b', 'c', 'd'}));
    EXPECT_EQ(b.Length(), 0u);
    EXPECT_EQ(b.Capacity(), 0u);
    EXPECT_EQ(b.Buffer(), nullptr);
    // Retire frees a's buffer too; length and capacity both fall to 0.
    a.Retire();
    EXPECT_EQ(a.Length(), 0u);
    EXPECT_EQ(a.Capacity(), 0u);
}

TEST(WriteStream, CommitNeedsReservedRoom)
{
    WriteStream out;
    // Commit only adds bytes already placed in reserved room; with no buffer there is none to add.
    EXPECT_FALSE(out.Commit(1));
    ASSERT_TRUE(out.Reserve(4));
    std::memcpy(out.MutableBuffer(), "wxyz", 4);
    ASSERT_TRUE(out.Commit(4));
    EXPECT_EQ(contents(out), (Bytes{'w', 'x', 'y', 'z'}));
    // Reserve(4) gave 256 bytes; after committing 4, another 253 would reach 257 and is refused.
    EXPECT_FALSE(out.Commit(253));
}

// Writes each byte vector into its own stream of a set and returns the set's flattened image, the
// form ReadStreamSet::Init parses.
Bytes image(const std::vector<Bytes> &streams)
{
    WriteStreamSet set(streams.size());
    for (size_t i = 0; i < streams.size(); ++i)
        EXPECT_TRUE(set.stream(i)->Write(streams[i].data(), streams[i].size()));
    WriteStream out;
    EXPECT_TRUE(set.CopyTo(&out));
    return contents(out);
}

TEST(StreamSet, ImageRoundTripsAndFreesSources)
{
    WriteStreamSet set(3);
    ASSERT_TRUE(set.stream(0)->Write("abc", 3));
    ASSERT_TRUE(set.stream(2)->Write("z", 1));
    WriteStream out;
    ASSERT_TRUE(set.CopyTo(&out));
    // The image, as the bytes show: the same four bytes KnownEncodings gets for 20090218, the
    // stream count 3, each stream's length (3, 0, 1), then the streams' bytes back to back.
    EXPECT_EQ(contents(out), (Bytes{0xEA, 0x9A, 0xCA, 0x09, 3, 3, 0, 1, 'a', 'b', 'c', 'z'}));
    // CopyTo empties the source streams as it copies them.
    EXPECT_EQ(set.stream(0)->Length(), 0u);

    ReadStreamSet read;
    ASSERT_TRUE(read.Init(out.Buffer(), out.Length()));
    ASSERT_EQ(read.count(), 3u);
    EXPECT_EQ(read.stream(0)->Remaining(), 3u);
    EXPECT_EQ(read.stream(1)->Remaining(), 0u);
    EXPECT_EQ(*read.stream(2)->Current(), 'z');
    // Empty() stays false while streams 0 and 2 still hold bytes.
    EXPECT_FALSE(read.Empty());
}

TEST(StreamSet, MalformedImagesAreRejected)
{
    // A valid two-stream image spoiled one way per case: an extra trailing byte, a missing last
    // byte, a changed first byte, a count of 11, a count of 2 with one length, and a length of
    // 0xFFFFFFFF with no data behind it.
    const Bytes good = image({{1, 2}, {3}});
    Bytes trailing = good;
    trailing.push_back(0);
    const Bytes missing(good.begin(), good.end() - 1);
    Bytes badVersion = good;
    badVersion[0] ^= 1;
    const Bytes countTooLarge = {0xEA, 0x9A, 0xCA, 0x09, 11};
    const Bytes truncatedLengths = {0xEA, 0x9A, 0xCA, 0x09, 2, 1};
    const Bytes hugeLength = {0xEA, 0x9A, 0xCA, 0x09, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F};

    for (const Bytes &bad : {trailing, missing, badVersion, countTooLarge, truncatedLengths, hugeLength}) {
        ReadStreamSet set;
        EXPECT_FALSE(set.Init(bad.data(), bad.size()));
        // A rejected image leaves the set with no streams, not a partial one.
        EXPECT_EQ(set.count(), 0u);
    }
    ReadStreamSet set;
    // The unspoiled image still parses, so each failure above comes from its own change.
    EXPECT_TRUE(set.Init(good.data(), good.size()));
}

TEST(StreamSet, CountZeroIsAnEmptySet)
{
    // A count of zero with nothing after it is a valid image.
    const Bytes empty = {0xEA, 0x9A, 0xCA, 0x09, 0};
    ReadStreamSet set;
    ASSERT_TRUE(set.Init(empty.data(), empty.size()));
    EXPECT_EQ(set.count(), 0u);
    EXPECT_TRUE(set.Empty());
}

TEST(StreamSet, NestedSetCountsUpToHighestNonEmptyStream)
{
    WriteStreamSet inner;
    ASSERT_TRUE(inner.stream(3)->Write("q", 1));
    WriteStreamSet outer;
    ASSERT_TRUE(outer.WriteSet(&inner));
    // WriteSet puts the inner count and lengths in outer stream 0 (count 4, up to the highest
    // non-empty stream, then lengths 0, 0, 0, 1), and each inner stream's bytes go to the outer
    // stream of the same index.
    EXPECT_EQ(contents(*outer.stream(0)), (Bytes{4, 0, 0, 0, 1}));
    EXPECT_EQ(contents(*outer.stream(3)), (Bytes{'q'}));

    WriteStream out;
    ASSERT_TRUE(outer.CopyTo(&out));
    ReadStreamSet read;
    ASSERT_TRUE(read.Init(out.Buffer(), out.Length()));
    ReadStreamSet back;
    ASSERT_TRUE(read.ReadSet(&back));
    // count() reads 10 after ReadSet, not the 4 stored in stream 0.
    EXPECT_EQ(back.count(), 10u);
    EXPECT_EQ(back.stream(3)->Remaining(), 1u);
    EXPECT_EQ(*back.stream(3)->Current(), 'q');
    EXPECT_TRUE(read.Empty());
    EXPECT_FALSE(read.ReadSet(&back)); // stream 0 is consumed
}

TEST(StreamSet, TwoNestedSetsComeBackInOrder)
{
    WriteStreamSet first, second, outer;
    ASSERT_TRUE(first.stream(0)->Write("AA", 2));
    ASSERT_TRUE(first.stream(1)->Write("B", 1));
    ASSERT_TRUE(second.stream(1)->Write("CCC", 3));
    ASSERT_TRUE(outer.WriteSet(&first));
    // The second WriteSet appends after the first, so outer stream 0 holds both headers and outer
    // stream 1 holds "B" then "CCC".
    ASSERT_TRUE(outer.WriteSet(&second));
    WriteStream out;
    ASSERT_TRUE(outer.CopyTo(&out));

    ReadStreamSet read, a, b;
    ASSERT_TRUE(read.Init(out.Buffer(), out.Length()));
    ASSERT_TRUE(read.ReadSet(&a));
    ASSERT_TRUE(read.ReadSet(&b));
    EXPECT_EQ(a.stream(0)->Remaining(), 2u);
    EXPECT_EQ(a.stream(1)->Remaining(), 1u);
    EXPECT_EQ(b.stream(0)->Remaining(), 0u);
    // b's stream 1 starts right after a's "B", so ReadSet takes bytes in the order the sets were
    // written.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b.stream(1)->Current()), 3), "CCC");
}

TEST(StreamSet, NestedLengthPastOuterStreamFails)
{
    // Inner count 2 claims 5 bytes in outer stream 1, which holds 1.
    const Bytes bad = image({{2, 0, 5}, {9}});
    ReadStreamSet read, inner;
    ASSERT_TRUE(read.Init(bad.data(), bad.size()));
    EXPECT_FALSE(read.ReadSet(&inner));
    EXPECT_EQ(read.stream(0)->Remaining(), 3u); // a failed take-out moves nothing
    EXPECT_EQ(read.stream(1)->Remaining(), 1u);
    // An image whose stream 0 holds only the count 11 is refused as an inner set too.
    const Bytes tooMany = image({{11}});
    // Init can be called again on the same set to replace its streams.
    ASSERT_TRUE(read.Init(tooMany.data(), tooMany.size()));
    EXPECT_FALSE(read.ReadSet(&inner));
}

// One input shape, the piece size MemorySource delivers it in, and a ceiling on the bytes
// ZeroRunSource may keep in memory for it.
struct ZeroRunCase {
    const char *name;
    std::function<Bytes()> make;
    size_t piece;      // the size of the pieces the bytes arrive in
    size_t heldAtMost; // bytes held for them, at most
};

// Zero runs of the given length, each followed by one non-zero byte, up to count bytes.
Bytes zeroRuns(size_t count, size_t run)
{
    // For count 10 and run 3, bytes 3 and 7 become 4 and 8; at % 255 + 1 keeps every marker in
    // 1..255, so runs stay exactly run bytes long.
    Bytes bytes(count, 0);
    for (size_t at = run; at < count; at += run + 1)
        bytes[at] = uint8_t(at % 255 + 1);
    return bytes;
}

class ZeroRuns : public ::testing::TestWithParam<ZeroRunCase>
{
};

// The bytes come back as they went in, whole or through forks taken on the way, and long zero
// runs (also those split across the pieces they arrive in) are not held.
TEST_P(ZeroRuns, HandsOutTheBytesReadWithoutTheirLongZeroRuns)
{
    const ZeroRunCase &c = GetParam();
    const Bytes input = c.make();
    MemorySource from(ReadStream(input.data(), input.size()), c.piece);
    SourceReader reader(&from);
    ZeroRunSource source;
    // The reader is asked for input.size() bytes; HeldBytes then shows how much of the input was
    // kept in memory rather than left out as zero runs.
    ASSERT_TRUE(source.ReadFrom(&reader, uint32_t(input.size())));
    EXPECT_LE(source.HeldBytes(), c.heldAtMost);

    Bytes out;
    std::unique_ptr<ByteSource> fork;
    size_t forkedAt = 0;
    const uint8_t *piece;
    size_t got;
    // Reads of every size up to a few pages, so pieces end inside runs and inside held bytes.
    for (size_t max = 1; source.Next(max, &piece, &got); max = max % 9000 + 37) {
        // Next never returns an empty piece, nor one longer than asked for.
        ASSERT_GE(got, 1u);
        ASSERT_LE(got, max);
        out.insert(out.end(), piece, piece + got);
        // The fork is taken once, at the first piece that brings the output to a third of the
        // input, and must go on from that point by itself.
        if (!fork && out.size() >= input.size() / 3) {
            fork = source.Fork();
            forkedAt = out.size();
        }
    }
    EXPECT_TRUE(out == input);
    // An empty input yields no pieces, so no fork is taken.
    if (input.empty())
        return;
    ASSERT_TRUE(fork);
    Bytes rest;
    while (fork->Next(4096, &piece, &got))
        rest.insert(rest.end(), piece, piece + got);
    // The fork is read only after the source is drained, so it must keep its own read position.
    EXPECT_TRUE(rest == Bytes(input.begin() + forkedAt, input.end()));
}

// Inputs without long runs may hold up to twice their size; all-zero input holds at most 256 bytes
// whatever the piece size; runs one byte short of kMinZeroRun stay held.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZeroRuns,
    ::testing::Values(ZeroRunCase{"empty", [] { return Bytes(); }, 64, 0},
                      ZeroRunCase{"all zeros", [] { return Bytes(100000, 0); }, 4096, 256},
                      ZeroRunCase{"all zeros in small pieces", [] { return Bytes(100000, 0); }, 7, 256},
                      ZeroRunCase{"no zeros", [] { return Bytes(50000, 0x5A); }, 1000, 2 * 50000},
                      ZeroRunCase{"runs too short to leave out",
                                  [] { return zeroRuns(50000, ZeroRunSource::kMinZeroRun - 1); }, 333, 2 * 50000},
                      ZeroRunCase{"runs just long enough", [] { return zeroRuns(65000, ZeroRunSource::kMinZeroRun); },
                                  333, 65000 / 3},
                      ZeroRunCase{"runs across small pieces", [] { return zeroRuns(65000, 300); }, 5, 65000 / 16},
                      ZeroRunCase{"sparse corrections",
                                  [] {
                                      Bytes bytes = zeroRuns(200000, 500);
                                      bytes.insert(bytes.begin(), 10, 3);
                                      bytes.insert(bytes.end(), 10, 0);
                                      return bytes;
                                  },
                                  65536, 200000 / 32}),
    [](const ::testing::TestParamInfo<ZeroRunCase> &info) {
        std::string name = info.param.name;
        for (char &ch : name)
            ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

// A source that ends early or fails leaves the read failed, and says which.
TEST(ZeroRunsTruncated, ReadFromFailsWhenTheSourceEnds)
{
    const Bytes input(1000, 0);
    MemorySource from(ReadStream(input.data(), input.size()), 100);
    SourceReader reader(&from);
    ZeroRunSource source;
    // The source holds 1000 bytes but 1001 are asked for.
    EXPECT_FALSE(source.ReadFrom(&reader, 1001));
    // OutOfMemory stays false, so the failure is reported as the source ending, not as a failed
    // allocation.
    EXPECT_FALSE(source.OutOfMemory());
}

} // namespace
} // namespace mvpatch
