// Tests ReleasingSink: old bytes let go of during a difference's apply are never read again.
#include "capturelog.h"
#include "diff.h"
#include "memorysource.h"
#include "releasingsink.h"
#include "writestreamsink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace mvpatch;

namespace {

struct Triple {
    int32_t copy, extra, seek;
};

// A patch without header, method 0, that copies old runs unchanged and inserts extra bytes of 0x5A.
std::vector<uint8_t> rawPatch(const std::vector<Triple> &triples, uint32_t newSize)
{
    WriteStream control, diff, extra, patch;
    for (const Triple &t : triples) {
        EXPECT_TRUE(control.WriteVarint32Signed(t.copy) && control.WriteVarint32Signed(t.extra) &&
                    control.WriteVarint32Signed(t.seek));
        const std::vector<uint8_t> zeros(size_t(std::max(t.copy, 0)), 0), inserted(size_t(std::max(t.extra, 0)), 0x5A);
        EXPECT_TRUE(diff.Write(zeros.data(), zeros.size()) && extra.Write(inserted.data(), inserted.size()));
    }
    const uint8_t method = 0;
    EXPECT_TRUE(patch.Write(&method, 1) && patch.WriteVarint32(newSize) &&
                patch.WriteVarint32(uint32_t(control.Length())) && patch.WriteVarint32(uint32_t(diff.Length())) &&
                patch.WriteVarint32(uint32_t(extra.Length())) && patch.Append(&control) && patch.Append(&diff) &&
                patch.Append(&extra));
    return std::vector<uint8_t>(patch.Buffer(), patch.Buffer() + patch.Length());
}

// What the triples make of old, applied by the book.
std::vector<uint8_t> expected(const std::vector<uint8_t> &old, const std::vector<Triple> &triples)
{
    std::vector<uint8_t> out;
    int64_t position = 0;
    for (const Triple &t : triples) {
        out.insert(out.end(), old.begin() + position, old.begin() + position + t.copy);
        out.insert(out.end(), size_t(t.extra), 0x5A);
        position += int64_t(t.copy) + t.seek;
    }
    return out;
}

constexpr int32_t kMiB = 1 << 20;

} // namespace

// The released bytes are overwritten: a copy that read them after their release would make
// different output. Copies that go back, skip ahead or read one run twice keep what they need; a
// run read again is let go of only as its last reading passes it, and a late copy near the start
// keeps everything from there.
TEST(ReleasingSink, ReleasedBytesAreNeverReadAgain)
{
    const struct {
        const char *name;
        std::vector<Triple> triples;
        bool releases;
    } cases[] = {
        {"one long copy", {{2 * kMiB, 0, 0}}, true},
        {"in order with inserts", {{kMiB / 2, 100, 0}, {kMiB, 7, 3}, {kMiB / 2 - 3, 0, 0}}, true},
        {"the first half read again at the end", {{kMiB, 0, 0}, {kMiB, 0, -2 * kMiB}, {kMiB, 0, 0}}, true},
        {"second half first", {{kMiB, 0, -2 * kMiB}, {kMiB, 0, 0}}, true},
        {"a late copy of a few bytes near the start", {{2 * kMiB - 16, 0, -2 * kMiB + 32}, {16, 0, 0}}, false},
    };
    std::vector<uint8_t> pristine(size_t(2) * kMiB);
    for (size_t i = 0; i < pristine.size(); ++i)
        pristine[i] = uint8_t(i * 7 + (i >> 12));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Triple> triples = c.triples;
        // Starting from the second half: the first triple seeks there with a copy of nothing.
        if (std::string(c.name) == "second half first")
            triples.insert(triples.begin(), {0, 0, kMiB});
        std::vector<uint8_t> old = pristine;
        const std::vector<uint8_t> want = expected(old, triples);
        const std::vector<uint8_t> patch = rawPatch(triples, uint32_t(want.size()));
        MemorySource source(ReadStream(patch.data(), patch.size()));
        WriteStream out;
        WriteStreamSink sink(&out);
        uint64_t released = 0;
        ReleasingSink releasing(&sink, [&](uint64_t below) {
            EXPECT_GT(below, released);
            std::memset(old.data(), 0xEE, size_t(below));
            released = below;
        });
        releasing.Plan(source, patch.size(), old.size());
        const ReadStream parts[1] = {ReadStream(old.data(), old.size())};
        ASSERT_TRUE(ApplyDiff(parts, 1, &source, patch.size(), &releasing, false, 0));
        EXPECT_TRUE(std::vector<uint8_t>(out.Buffer(), out.Buffer() + out.Length()) == want);
        EXPECT_EQ(released > 0, c.releases) << released;
    }
}

// A control the apply refuses part way ends the plan there; nothing is let go of that a copy before
// the refusal reads, and the apply fails as without the sink.
TEST(ReleasingSink, ARefusedTripleEndsThePlan)
{
    CaptureLog log;
    std::vector<uint8_t> old(size_t(2) * kMiB, 0x11);
    const std::vector<Triple> triples = {{kMiB, 0, 0}, {-5, 0, 0}};
    const std::vector<uint8_t> patch = rawPatch(triples, uint32_t(2 * kMiB));
    MemorySource source(ReadStream(patch.data(), patch.size()));
    WriteStream out;
    WriteStreamSink sink(&out);
    uint64_t released = 0;
    ReleasingSink releasing(&sink, [&](uint64_t below) { released = below; });
    releasing.Plan(source, patch.size(), old.size());
    const ReadStream parts[1] = {ReadStream(old.data(), old.size())};
    EXPECT_FALSE(ApplyDiff(parts, 1, &source, patch.size(), &releasing, false, 0));
    EXPECT_LE(released, uint64_t(kMiB));
    EXPECT_EQ(out.Length(), size_t(kMiB));
}
