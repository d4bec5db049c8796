// Tests that packing and unpacking a container hold bounded memory, with this binary's operator new counting the bytes.
#include "capturelog.h"
#include "container.h"
#include "crc.h"
#include "lzmaio.h"
#include "testfiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

// GCC pairs the inlined free() below with its built-in idea of operator new; this file replaces both.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

// Every block carries its size in front, so that delete can count it off.
constexpr size_t kHeader = alignof(std::max_align_t);
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

// The most bytes held through operator new at once while it lives, above what was held before.
class PeakHeap
{
public:
    PeakHeap() : base_(g_live.load()) { g_peak = base_; }
    size_t bytes() const { return g_peak.load() - base_; }

private:
    size_t base_;
};

} // namespace

void *operator new(size_t size)
{
    auto *block = static_cast<unsigned char *>(std::malloc(size + kHeader));
    if (!block)
        throw std::bad_alloc();
    *reinterpret_cast<size_t *>(block) = size;
    const size_t live = g_live += size;
    size_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return block + kHeader;
}

void operator delete(void *p) noexcept
{
    if (!p)
        return;
    auto *block = static_cast<unsigned char *>(p) - kHeader;
    g_live -= *reinterpret_cast<size_t *>(block);
    std::free(block);
}

void operator delete(void *p, size_t) noexcept
{
    operator delete(p);
}

namespace mvpatch {
namespace {

constexpr size_t kChunk = 256 << 10;
constexpr size_t kBound = 2 << 20;

class PackMemory : public ::testing::Test
{
protected:
    PackMemory() { SetLzma2WriterTuning(kChunk, 2); }
    ~PackMemory() override { SetLzma2WriterTuning(0, 0); }

    TempDir dir;
    CaptureLog log;
};

// Eight times the bound of content that does not compress, so that neither the input nor the
// output fits; the bound covers two chunks' output and their coders' tables.
TEST_F(PackMemory, PackAndUnpackHoldChunksNotTheFile)
{
    Bytes input = randomBytes(8 * kBound);
    const Bytes text = compressibleBytes(100000);
    input.insert(input.end(), text.begin(), text.end());
    writeFile(dir.file("source"), input);
    {
        PeakHeap heap;
        ASSERT_TRUE(PackContainerFile(dir.file("source"), dir.file("packed"), false)) << log.joined();
        EXPECT_LT(heap.bytes(), kBound);
    }
    {
        PeakHeap heap;
        ASSERT_TRUE(UnpackContainerFile(dir.file("packed"), dir.file("restored"))) << log.joined();
        EXPECT_LT(heap.bytes(), kBound);
    }
    EXPECT_TRUE(readFile(dir.file("restored")) == input);
}

// A small container declaring the largest size a block can have allocates nothing for it.
TEST_F(PackMemory, DeclaredSizeIsNeverAllocated)
{
    const Bytes payload = compressibleBytes(300000);
    WriteStream container;
    ASSERT_TRUE(container.WriteVarint32(kContainerMagic) &&
                container.WriteVarint32(CalculateCrc(payload.data(), payload.size())) &&
                container.WriteVarint32(kDirectivePlainLzma2));
    WriteStream block;
    ASSERT_TRUE(WriteLzma2(payload.data(), payload.size(), &block));
    ReadStream in(block);
    uint8_t properties;
    uint32_t size;
    ASSERT_TRUE(in.Read(&properties, 1) && in.ReadVarint32(&size));
    ASSERT_TRUE(container.Write(&properties, 1) && container.WriteVarint32(0xFFFFFFFFu) &&
                container.Write(in.Current(), in.Remaining()));
    writeFile(dir.file("hostile"), Bytes(container.Buffer(), container.Buffer() + container.Length()));
    PeakHeap heap;
    EXPECT_FALSE(UnpackContainerFile(dir.file("hostile"), dir.file("out")));
    EXPECT_LT(heap.bytes(), kBound);
    EXPECT_TRUE(log.contains("could not decompress file")) << log.joined();
    EXPECT_FALSE(fileExists(dir.file("out")));
}

} // namespace
} // namespace mvpatch
