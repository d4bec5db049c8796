// Tests that an LZMA2 block written from pieces has the bytes of the block written from the whole buffer.
#include "capturelog.h"
#include "lzma2blockwriter.h"
#include "lzma2chunks.h"
#include "testfiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>

namespace mvpatch {
namespace {

constexpr size_t kChunk = 256 << 10;

// Text, a stretch that does not compress (stored in chunks of its own), and text again.
Bytes mixedContent(size_t length)
{
    Bytes all = compressibleBytes(length / 3, 7);
    const Bytes noise = randomBytes(length / 3, 8);
    all.insert(all.end(), noise.begin(), noise.end());
    const Bytes tail = compressibleBytes(length - all.size(), 9);
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
}

Bytes wholeBlock(const Bytes &content)
{
    WriteStream out;
    EXPECT_TRUE(WriteLzma2(content.data(), content.size(), &out));
    return Bytes(out.Buffer(), out.Buffer() + out.Length());
}

Bytes fedBlock(const Bytes &content, size_t piece, bool lasting)
{
    Bytes out;
    Lzma2BlockWriter writer(content.size(), [&out](const uint8_t *data, size_t length) {
        out.insert(out.end(), data, data + length);
        return true;
    });
    for (size_t at = 0; at < content.size(); at += piece) {
        const size_t step = std::min(piece, content.size() - at);
        EXPECT_TRUE(lasting ? writer.AppendLasting(content.data() + at, step)
                            : writer.Append(content.data() + at, step));
    }
    EXPECT_TRUE(writer.Finish());
    return out;
}

class BlockWriterPieces : public ::testing::TestWithParam<std::tuple<size_t, unsigned>>
{
};

// Pieces smaller than a chunk, not dividing it, and spanning several chunks; copied or in place.
TEST_P(BlockWriterPieces, GiveTheBytesOfTheWholeBuffer)
{
    const auto [length, threads] = GetParam();
    WriterTuning tuning(kChunk, threads);
    const Bytes content = mixedContent(length);
    const Bytes expected = wholeBlock(content);
    if (length > kChunk) {
        ASSERT_GT(chunksOf(expected).size(), 2u) << "several chunks";
    }
    for (const size_t piece : {size_t(1), size_t(4093), 3 * kChunk + 7}) {
        if (piece == 1 && length > 2 * kChunk)
            continue; // a byte at a time is covered by the shorter contents
        for (const bool lasting : {false, true})
            EXPECT_TRUE(fedBlock(content, piece, lasting) == expected) << "piece " << piece << " lasting " << lasting;
    }
}

INSTANTIATE_TEST_SUITE_P(LengthsAndThreads, BlockWriterPieces,
                         ::testing::Combine(::testing::Values(size_t(0), size_t(1), kChunk - 1, kChunk, kChunk + 1,
                                                              3 * kChunk + 4321),
                                            ::testing::Values(1u, 2u)));

// Content beyond the declared length, short of it, or an output that cannot be taken fails the
// block, and the writer stays failed.
TEST(BlockWriter, RefusesContentThatDoesNotFitItsDeclaredLength)
{
    WriterTuning tuning(kChunk, 2);
    const Bytes content = mixedContent(2 * kChunk + 100);
    const struct {
        const char *name;
        size_t declared;
        bool emitFails;
        const char *logged;
    } cases[] = {
        {"more than declared", content.size() - 1, false, "LZMA2 block given"},
        {"less than declared", content.size() + 1, false, "LZMA2 block ended after"},
        {"output refused", content.size(), true, nullptr},
    };
    for (const auto &c : cases) {
        CaptureLog log;
        size_t emitted = 0;
        Lzma2BlockWriter writer(c.declared, [&](const uint8_t *, size_t length) {
            emitted += length;
            return !c.emitFails;
        });
        bool ok = true;
        for (size_t at = 0; at < content.size() && ok; at += 5000)
            ok = writer.Append(content.data() + at, std::min<size_t>(5000, content.size() - at));
        ok = ok && writer.Finish();
        EXPECT_FALSE(ok) << c.name;
        EXPECT_FALSE(writer.Append(content.data(), 1)) << c.name << ": stays failed";
        EXPECT_FALSE(writer.Finish()) << c.name << ": stays failed";
        if (c.logged) {
            EXPECT_NE(log.joined().find(c.logged), std::string::npos) << c.name << ": " << log.joined();
        }
        if (c.emitFails) {
            EXPECT_LT(emitted, content.size() / 2) << "stops at the first refusal";
        }
    }
}

} // namespace
} // namespace mvpatch
