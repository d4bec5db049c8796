// Tests that an LZMA2 block written from pieces has the bytes of the block written from the whole buffer.
#include "capturelog.h"
#include "lzma2blockwriter.h"
#include "lzma2chunks.h"
#include "testfiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

// A sanitizer's runtime intercepts mmap and munmap to keep its shadow memory: there the two are
// left to it and the mappings are not counted.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MV3_COUNTS_MAPPINGS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MV3_COUNTS_MAPPINGS 0
#endif
#endif
#ifndef MV3_COUNTS_MAPPINGS
#define MV3_COUNTS_MAPPINGS 1
#endif

namespace {

// Anonymous mappings made and removed by this thread, seen by defining the C library's two
// functions over the system calls.
thread_local int t_anonymousMaps = 0;
thread_local int t_unmaps = 0;

} // namespace

#if MV3_COUNTS_MAPPINGS
extern "C" void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset) noexcept
{
    if (flags & MAP_ANONYMOUS)
        ++t_anonymousMaps;
    return reinterpret_cast<void *>(::syscall(SYS_mmap, address, length, protection, flags, fd, offset));
}

extern "C" int munmap(void *address, size_t length) noexcept
{
    ++t_unmaps;
    return int(::syscall(SYS_munmap, address, length));
}
#endif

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

// A release codes thousands of small files on the same threads: the encoder's blocks of one are
// kept for the next, which maps and unmaps nothing, and the bytes stay those of a fresh encoder.
TEST(BlockWriter, SmallInputsOnOneThreadReuseTheEncodersBlocks)
{
    const std::vector<Bytes> contents = {compressibleBytes(100 << 10, 3), mixedContent(16 << 10),
                                         compressibleBytes(3000, 4),      randomBytes(70 << 10, 5),
                                         compressibleBytes(40 << 10, 6),  Bytes(1 << 10, 0x41)};
    std::vector<Bytes> fresh;
    for (const Bytes &content : contents) {
        // A thread of its own has no blocks kept from before.
        std::thread([&] { fresh.push_back(wholeBlock(content)); }).join();
    }
    std::thread([&] {
        for (int round = 0; round < 2; ++round) {
            for (size_t i = 0; i < contents.size(); ++i) {
                const int maps = t_anonymousMaps, unmaps = t_unmaps;
                EXPECT_TRUE(wholeBlock(contents[i]) == fresh[i]) << "round " << round << ", content " << i;
                if (MV3_COUNTS_MAPPINGS && (round == 1 || i > 0)) {
                    EXPECT_EQ(t_anonymousMaps - maps, 0) << "round " << round << ", content " << i;
                    EXPECT_EQ(t_unmaps - unmaps, 0) << "round " << round << ", content " << i;
                }
            }
        }
    }).join();
}

} // namespace
} // namespace mvpatch
