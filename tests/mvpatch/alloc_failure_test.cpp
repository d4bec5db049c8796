// Tests that the engine reports allocation failure as a failed result, with this binary's operator new as the seam.
#include "capturelog.h"
#include "diff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>
#include <vector>

// GCC pairs the inlined free() below with its built-in idea of operator new; this file replaces both.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

// Allocations through operator new larger than this fail as if memory had run out.
std::atomic<size_t> g_failAbove{std::numeric_limits<size_t>::max()};

class AllocationLimit
{
public:
    explicit AllocationLimit(size_t bytes) { g_failAbove = bytes; }
    ~AllocationLimit() { g_failAbove = std::numeric_limits<size_t>::max(); }
};

} // namespace

void *operator new(size_t size)
{
    if (size > g_failAbove.load())
        throw std::bad_alloc();
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

// The engine also allocates with nothrow new: replaced too, so that every new pairs with the
// delete below (the sanitizer's own would not).
void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    if (size > g_failAbove.load())
        return nullptr;
    return std::malloc(size ? size : 1);
}

void operator delete(void *p) noexcept
{
    std::free(p);
}

void operator delete(void *p, const std::nothrow_t &) noexcept
{
    std::free(p);
}

void operator delete(void *p, size_t) noexcept
{
    std::free(p);
}

namespace {

// A small old input and a new one made of many short pieces of it at changing offsets, so the
// suffix array is tiny while the list of matches grows long.
struct ManyMatches {
    std::vector<uint8_t> old, neu;
    ManyMatches()
    {
        std::mt19937 random(7);
        old.resize(64);
        for (uint8_t &b : old)
            b = uint8_t(random());
        for (int k = 0; k < 200; ++k) {
            const size_t start = size_t(k * 7) % 40;
            neu.insert(neu.end(), old.begin() + long(start), old.begin() + long(start) + 16);
            neu.push_back(uint8_t(random()));
        }
    }
};

struct LimitCase {
    const char *name;
    size_t limit;
    bool generated;
    const char *message;
};

class GenerateDiffAllocation : public ::testing::TestWithParam<LimitCase>
{
};

TEST_P(GenerateDiffAllocation, ReportsFailedMatchListAllocation)
{
    const LimitCase &c = GetParam();
    const ManyMatches input;
    mvpatch::ReadStream oldStream(input.old.data(), input.old.size());
    mvpatch::ReadStream newStream(input.neu.data(), input.neu.size());
    mvpatch::WriteStream patch;
    CaptureLog log;
    bool generated = !c.generated;
    {
        const AllocationLimit limit(c.limit);
        EXPECT_NO_THROW(generated = mvpatch::GenerateDiff(&oldStream, &newStream, &patch, false, 0));
    }
    EXPECT_EQ(generated, c.generated);
    if (c.message)
        EXPECT_TRUE(log.contains(c.message)) << log.joined();
    else
        EXPECT_TRUE(log.messages.empty()) << log.joined();
}

INSTANTIATE_TEST_SUITE_P(Limits, GenerateDiffAllocation,
                         ::testing::Values(LimitCase{"Unlimited", std::numeric_limits<size_t>::max(), true, nullptr},
                                           // The suffix array (256 bytes) fits; the list of about 200 matches does not.
                                           LimitCase{"MatchListTooLarge", 1024, false,
                                                     "Could not allocate the match list"}),
                         [](const ::testing::TestParamInfo<LimitCase> &info) { return std::string(info.param.name); });

} // namespace
