// Tests that packing, unpacking and difference generation hold bounded memory, with this binary's allocator counting
// the bytes.
#include "capturelog.h"
#include "comparingsink.h"
#include "container.h"
#include "crc.h"
#include "diff.h"
#include "elffixture.h"
#include "ensemble.h"
#include "filesink.h"
#include "lzmaio.h"
#include "memorysource.h"
#include "testfiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <string>

// The sanitizers bring allocators of their own; there the bounds are not counted.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MV3_COUNTS_HEAP 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MV3_COUNTS_HEAP 0
#endif
#endif
#ifndef MV3_COUNTS_HEAP
#define MV3_COUNTS_HEAP 1
#endif

namespace {

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};
std::atomic<int> g_trims{0};

// The most bytes held on the heap at once while it lives, above what was held before.
class PeakHeap
{
public:
    PeakHeap() : base_(g_live.load()) { g_peak = base_; }
    size_t bytes() const { return size_t(g_peak.load() - base_); }

private:
    int64_t base_;
};

} // namespace

#if MV3_COUNTS_HEAP
// Every allocation of the process goes through these, counted by the allocator's own size of
// the block, then on to the C library's allocator.
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *block);
}

namespace {

void *counted(void *block, size_t released = 0)
{
    if (block) {
        const int64_t live = g_live += int64_t(malloc_usable_size(block)) - int64_t(released);
        int64_t peak = g_peak.load();
        while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
        }
    }
    return block;
}

} // namespace

extern "C" void *malloc(size_t size) noexcept
{
    return counted(__libc_malloc(size));
}

extern "C" void *calloc(size_t count, size_t size) noexcept
{
    return counted(__libc_calloc(count, size));
}

extern "C" void *realloc(void *block, size_t size) noexcept
{
    const size_t before = block ? malloc_usable_size(block) : 0;
    void *moved = __libc_realloc(block, size);
    if (moved)
        return counted(moved, before);
    if (size == 0)
        g_live -= int64_t(before);
    return moved;
}

extern "C" void *memalign(size_t alignment, size_t size) noexcept
{
    return counted(__libc_memalign(alignment, size));
}

extern "C" void *aligned_alloc(size_t alignment, size_t size) noexcept
{
    return counted(__libc_memalign(alignment, size));
}

extern "C" int posix_memalign(void **block, size_t alignment, size_t size) noexcept
{
    *block = counted(__libc_memalign(alignment, size));
    return *block ? 0 : ENOMEM;
}

extern "C" void free(void *block) noexcept
{
    if (block)
        g_live -= int64_t(malloc_usable_size(block));
    __libc_free(block);
}

// Counted, then passed on: each trim walks every arena and gives back free pages with calls that
// flush every core's TLB.
extern "C" int malloc_trim(size_t pad) noexcept
{
    static const auto real = reinterpret_cast<int (*)(size_t)>(::dlsym(RTLD_NEXT, "malloc_trim"));
    ++g_trims;
    return real(pad);
}
#endif

namespace mvpatch {
namespace {

constexpr size_t kChunk = 128 << 10;
constexpr size_t kBound = 4 << 20;
constexpr size_t kCoderTables = 2 << 20;

class PackMemory : public ::testing::Test
{
protected:
    PackMemory() { SetLzma2WriterTuning(kChunk, 2); }
    void SetUp() override
    {
        if (!MV3_COUNTS_HEAP)
            GTEST_SKIP() << "the sanitizer's allocator is not counted";
    }
    ~PackMemory() override { SetLzma2WriterTuning(0, 0); }

    // Writes the patch generate makes from old to neu onto patch, with the large-input threshold
    // lowered to 0 and the heap expected to stay below bound meanwhile; the patch must be small.
    void generateLarge(const Bytes &old, const Bytes &neu, size_t bound, WriteStream *patch,
                       const std::function<bool(ReadStream *, ReadStream *, WriteStream *)> &generate)
    {
        ::setenv("MVPATCH_LARGE_OLD", "0", 1);
        {
            PeakHeap heap;
            ReadStream oldStream(old.data(), old.size()), newStream(neu.data(), neu.size());
            EXPECT_TRUE(generate(&oldStream, &newStream, patch)) << log.joined();
            EXPECT_LT(heap.bytes(), bound) << "generating the patch of a " << neu.size() << "-byte input";
        }
        ::unsetenv("MVPATCH_LARGE_OLD");
        EXPECT_LT(patch->Length(), neu.size() / 100);
    }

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

// A new input of copies of old, each with a byte in every 4096 changed, in another place and way.
Bytes editedCopies(const Bytes &old, unsigned copies)
{
    Bytes neu;
    for (unsigned copy = 0; copy < copies; ++copy) {
        Bytes edited = old;
        for (size_t at = copy * 97; at < edited.size(); at += 4096)
            edited[at] ^= uint8_t(1 + copy);
        neu.insert(neu.end(), edited.begin(), edited.end());
    }
    return neu;
}

// A method-2 difference patch of a 24 MiB new input (six edited copies of a 4 MiB old input, the
// sampled index matching): generation compresses the payload, one byte per new byte, as it is
// made, and the apply from a source to a file decodes it as it reads the runs, so neither holds it.
TEST_F(PackMemory, DifferenceGenerationAndApplyHoldChunksNotThePayload)
{
    const Bytes old = randomBytes(4 << 20, 31);
    const Bytes neu = editedCopies(old, 6);
    const size_t bound = neu.size() * 2 / 5;
    WriteStream patch;
    generateLarge(old, neu, bound, &patch, [](ReadStream *from, ReadStream *to, WriteStream *out) {
        return GenerateDiff(from, to, out, true, 2);
    });
    {
        PeakHeap heap;
        const ReadStream oldStream(old.data(), old.size());
        MemorySource source{ReadStream(patch)};
        FileSink output(dir.file("new"));
        // Control and diff runs beyond a MiB are read through forks of the decoder, not held.
        ASSERT_TRUE(ApplyDiff(&oldStream, 1, &source, patch.Length(), &output, true, 1 << 20)) << log.joined();
        ASSERT_TRUE(output.Finish());
        EXPECT_LT(heap.bytes(), bound) << "applying a " << neu.size() << "-byte payload";
    }
    EXPECT_TRUE(readFile(dir.file("new")) == neu);
}

// An ensemble patch of inputs beyond the large-input threshold (lowered here), a 24 MiB new file
// made of six edited copies of a 4 MiB old one: the difference, one byte per new byte, is
// compressed as it is made and the patch is checked against the new file as it is applied, so
// neither it nor the restored file is held whole; the bound is the difference generation's.
TEST_F(PackMemory, LargeEnsembleGenerationHoldsPiecesNotTheNewFile)
{
    const Bytes old = randomBytes(4 << 20, 37);
    const Bytes neu = editedCopies(old, 6);
    WriteStream patch;
    generateLarge(old, neu, neu.size() * 2 / 5, &patch, [](ReadStream *from, ReadStream *to, WriteStream *out) {
        return GenerateEnsemblePatch(from, to, out);
    });
    WriteStream restored;
    ASSERT_EQ(ApplyEnsemblePatch(old.data(), old.size(), patch.Buffer(), patch.Length(), &restored), PATCH_OK);
    EXPECT_TRUE(Bytes(restored.Buffer(), restored.Buffer() + restored.Length()) == neu);
}

// Writes this test program, stripped of its debug sections (which do not disassemble), to path: a
// real program of a few hundred kilobytes. False where the heap is not counted or strip is missing.
bool stripSelf(const std::string &path)
{
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    return MV3_COUNTS_HEAP && std::system(("strip -o '" + path + "' '" + self + "' 2>/dev/null").c_str()) == 0;
}

// Packing a program in its disassembled form holds at most five bytes per input byte on the heap
// (the sixth is left for the written pages of the set image, which is mapped, not allocated) and
// the coder's tables that do not grow with the input, with the writer's default chunks and two
// coding threads.
TEST(PreprocessMemory, DisassembledFormHoldsAFewBytesPerInputByte)
{
    TempDir dir;
    const std::string program = dir.file("program");
    if (!stripSelf(program))
        GTEST_SKIP() << "no counted heap or no strip";
    const Bytes input = readFile(program);
    ASSERT_GT(input.size(), size_t(256) << 10);
    CaptureLog log;
    SetLzma2WriterTuning(0, 2);
    {
        PeakHeap heap;
        ASSERT_TRUE(PackContainerFile(program, dir.file("packed"), true)) << log.joined();
        EXPECT_LT(heap.bytes(), 5 * input.size() + kCoderTables) << log.joined();
    }
    SetLzma2WriterTuning(0, 0);
    const Bytes packed = readFile(dir.file("packed"));
    ReadStream header(packed.data(), packed.size());
    uint32_t magic = 0, crc = 0, directive = 0;
    ASSERT_TRUE(header.ReadVarint32(&magic) && header.ReadVarint32(&crc) && header.ReadVarint32(&directive));
    EXPECT_EQ(directive, kDirectiveDisAndDiff) << log.joined();
    ASSERT_TRUE(UnpackContainerFile(dir.file("packed"), dir.file("restored"))) << log.joined();
    EXPECT_TRUE(readFile(dir.file("restored")) == input);
}

// Two builds of a real program: this test program, stripped, and the same with bytes of its code
// changed.
class EnsembleMemory : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!stripSelf(program))
            GTEST_SKIP() << "no counted heap or no strip";
        old = readFile(program);
        ASSERT_GT(old.size(), size_t(256) << 10);
        next = old;
        for (size_t at = old.size() / 3; at < old.size() / 3 + 4096; at += 97)
            next[at] ^= 0x5A;
    }

    TempDir dir;
    const std::string program = dir.file("program");
    Bytes old, next;
};

// An ensemble patch between two builds of a real program (this test program, stripped, and the
// same with bytes of its code changed) holds one suffix array at a time: at most nine bytes per
// input byte on the heap besides the coder's tables.
TEST_F(EnsembleMemory, GenerationHoldsOneSuffixArrayAtATime)
{
    CaptureLog log;
    SetLzma2WriterTuning(0, 1);
    WriteStream patch;
    size_t transformations = 0;
    {
        PeakHeap heap;
        ReadStream oldStream(old.data(), old.size()), newStream(next.data(), next.size());
        ASSERT_TRUE(GenerateEnsemblePatch(&oldStream, &newStream, &patch, EnsembleElements::Best, &transformations))
            << log.joined();
        EXPECT_LT(heap.bytes(), 9 * old.size() + kCoderTables) << log.joined();
    }
    SetLzma2WriterTuning(0, 0);
    // Both forms were made, whichever was kept.
    EXPECT_TRUE(log.joined().find("ensemble patch with 1 transformation") != std::string::npos || transformations == 1)
        << log.joined();
    WriteStream restored;
    ASSERT_EQ(ApplyEnsemblePatch(old.data(), old.size(), patch.Buffer(), patch.Length(), &restored), PATCH_OK);
    EXPECT_TRUE(Bytes(restored.Buffer(), restored.Buffer() + restored.Length()) == next);
}

// Writes to path an ensemble patch from old to next that transforms one element.
void writeTransformingPatch(const Bytes &old, const Bytes &next, const std::string &path, const CaptureLog &log)
{
    WriteStream patch;
    size_t transformations = 0;
    ReadStream oldStream(old.data(), old.size()), newStream(next.data(), next.size());
    ASSERT_TRUE(GenerateEnsemblePatch(&oldStream, &newStream, &patch, EnsembleElements::Transformed, &transformations))
        << log.joined();
    ASSERT_EQ(transformations, 1u);
    writeFile(path, Bytes(patch.Buffer(), patch.Buffer() + patch.Length()));
}

// Applying an ensemble patch that transforms a real program (this test program, stripped, against
// the same with bytes of its code changed) holds the element's transformation one stage at a time:
// never the element's corrections beside its disassembly, nor the encoded program's arrays beside
// their streams: at most five and a half bytes per old byte on the heap, the decoders' windows
// included.
TEST_F(EnsembleMemory, TransformingApplyHoldsOneStageAtATime)
{
    CaptureLog log;
    ASSERT_NO_FATAL_FAILURE(writeTransformingPatch(old, next, dir.file("patch"), log));
    {
        PeakHeap heap;
        ASSERT_EQ(ApplyEnsemblePatch(program, dir.file("patch"), dir.file("new")), PATCH_OK) << log.joined();
        EXPECT_LT(heap.bytes(), 11 * old.size() / 2) << log.joined();
    }
    EXPECT_TRUE(readFile(dir.file("new")) == next);
}

// A program that is mostly literal code (no references, so its disassembly is small) of
// code_size bytes, and its new build with a byte changed every step bytes: the element's
// corrections are as long as the element, and all zeros between the changes.
void literalProgramPair(size_t code_size, size_t step, Bytes *old, Bytes *next)
{
    Bytes code(code_size);
    uint32_t state = 12345;
    for (uint8_t &byte : code) {
        state = state * 1103515245u + 12345u;
        byte = uint8_t(state >> 24);
        // No byte that can open a branch or a RIP-relative operand.
        if ((byte & 0xFE) == 0xE8 || byte == 0x0F || byte == 0xFF || (byte & 0xFE) == 0x48)
            byte = 0x90;
    }
    const auto program = [](const Bytes &text) {
        ElfFixture f = ElfFixture::x64();
        const uint64_t at = f.add(text);
        f.mapWholeFile();
        f.sections.push_back({1, at, at, text.size()});
        return f.build();
    };
    *old = program(code);
    for (size_t at = 1000; at < code.size(); at += step)
        code[at] = code[at] == 0x90 ? 0x91 : 0x90;
    *next = program(code);
}

// A program that is mostly literal code (no references, so its disassembly is small) whose new
// build changes a byte here and there: the element's corrections are as long as the element and
// almost all zeros. Its apply holds the transformed element, the corrected one and the corrections
// without their zero runs: about two bytes per old byte besides the decoders' windows, where the
// corrections held whole (and the corrected element grown by copies) made it more than three.
TEST(EnsembleCorrectionMemory, CorrectionsAreHeldWithoutTheirZeroRuns)
{
    if (!MV3_COUNTS_HEAP)
        GTEST_SKIP() << "the sanitizer's allocator is not counted";
    Bytes old, next;
    literalProgramPair(size_t(2) << 20, 4099, &old, &next);

    TempDir dir;
    CaptureLog log;
    writeFile(dir.file("old"), old);
    ASSERT_NO_FATAL_FAILURE(writeTransformingPatch(old, next, dir.file("patch"), log));
    {
        PeakHeap heap;
        ASSERT_EQ(ApplyEnsemblePatch(dir.file("old"), dir.file("patch"), dir.file("new")), PATCH_OK) << log.joined();
        EXPECT_LT(heap.bytes(), 5 * old.size() / 2) << double(heap.bytes()) / old.size() << log.joined();
    }
    EXPECT_TRUE(readFile(dir.file("new")) == next);
}

// The most bytes resident at once while it lives, above what was resident before: the peak is
// started afresh from the current size. Pages freed to the system count, which the heap count
// does not see.
class PeakResident
{
public:
    PeakResident() : cleared_(std::ofstream("/proc/self/clear_refs") << "5" ? true : false), base_(status("VmRSS:")) {}
    bool available() const { return cleared_ && base_ > 0; }
    size_t bytes() const { return status("VmHWM:") - base_; }

private:
    static size_t status(const std::string &field)
    {
        std::ifstream in("/proc/self/status");
        for (std::string line; std::getline(in, line);) {
            if (line.compare(0, field.size(), field) == 0)
                return size_t(std::stoull(line.substr(field.size()))) * 1024;
        }
        return 0;
    }

    bool cleared_;
    size_t base_;
};

// The correction of the transformed element reads it nearly in order: what it has read for the
// last time is let go of as the corrected element grows, so the two are not resident whole side by
// side. Here the corrections change a byte in every hundred, so they are held nearly whole too:
// the transformed element, the corrections and the corrected element at once made three and a
// half bytes per old byte resident; now the peak is the transformed element and the corrections
// just before the correction starts, about two and a half. Resident, not heap: the element's
// largest stream gives its pages back as it is passed. The old file is in memory before the
// apply, and the new one is compared, not held.
TEST(EnsembleCorrectionMemory, TransformedElementIsLetGoOfAsItIsCorrected)
{
    if (!MV3_COUNTS_HEAP)
        GTEST_SKIP() << "the sanitizer's allocator keeps freed memory resident";
    Bytes old, next;
    literalProgramPair(size_t(4) << 20, 97, &old, &next);
    TempDir dir;
    CaptureLog log;
    ASSERT_NO_FATAL_FAILURE(writeTransformingPatch(old, next, dir.file("patch"), log));
    const Bytes patch = readFile(dir.file("patch"));
    ::malloc_trim(0);
    ComparingSink sink(next.data(), next.size());
    {
        PeakResident resident;
        if (!resident.available())
            GTEST_SKIP() << "the peak resident size cannot be started afresh here";
        // Nothing of the last stream held: its runs are read by forks of the decoder.
        ASSERT_EQ(ApplyEnsemblePatch(old.data(), old.size(), patch.data(), patch.size(), &sink, 0), PATCH_OK)
            << log.joined();
        EXPECT_LT(resident.bytes(), 3 * old.size()) << double(resident.bytes()) / old.size();
    }
    EXPECT_TRUE(sink.Matches());
}

// The apply trims the heap between its stages only when the elements it transforms free enough
// to be worth it: not for a data file's patch, which transforms nothing, nor for a small
// program's, once or twice per patch applied (a release check applies thousands).
struct TrimCase {
    const char *name;
    size_t programSize; // 0: a data file, patched without transformations
    bool pathForm;
    bool trims;
};

void PrintTo(const TrimCase &each, std::ostream *out)
{
    *out << each.name;
}

class ApplyTrims : public ::testing::TestWithParam<TrimCase>
{
};

TEST_P(ApplyTrims, OnlyWhenTheElementsFreedEnough)
{
    if (!MV3_COUNTS_HEAP)
        GTEST_SKIP() << "the sanitizer's allocator is not counted";
    const TrimCase &each = GetParam();
    TempDir dir;
    CaptureLog log;
    Bytes old, next;
    WriteStream patch;
    if (each.programSize == 0) {
        old = compressibleBytes(200 << 10);
        next = old;
        for (size_t at = 100; at < next.size(); at += 9000)
            next[at] ^= 0x21;
        ReadStream oldStream(old.data(), old.size()), newStream(next.data(), next.size());
        ASSERT_TRUE(GenerateEnsemblePatch(&oldStream, &newStream, &patch, EnsembleElements::Plain)) << log.joined();
        writeFile(dir.file("patch"), Bytes(patch.Buffer(), patch.Buffer() + patch.Length()));
    } else {
        literalProgramPair(each.programSize, 4099, &old, &next);
        ASSERT_NO_FATAL_FAILURE(writeTransformingPatch(old, next, dir.file("patch"), log));
    }
    writeFile(dir.file("old"), old);
    const Bytes bytes = readFile(dir.file("patch"));
    g_trims = 0;
    if (each.pathForm) {
        ASSERT_EQ(ApplyEnsemblePatch(dir.file("old"), dir.file("patch"), dir.file("new")), PATCH_OK) << log.joined();
        EXPECT_TRUE(readFile(dir.file("new")) == next);
    } else {
        ComparingSink sink(next.data(), next.size());
        ASSERT_EQ(ApplyEnsemblePatch(old.data(), old.size(), bytes.data(), bytes.size(), &sink), PATCH_OK)
            << log.joined();
        EXPECT_TRUE(sink.Matches());
    }
    EXPECT_EQ(g_trims.load() > 0, each.trims) << g_trims.load() << " trims";
}

INSTANTIATE_TEST_SUITE_P(EnsembleApply, ApplyTrims,
                         ::testing::Values(TrimCase{"DataFileInMemory", 0, false, false},
                                           TrimCase{"DataFileFromFiles", 0, true, false},
                                           TrimCase{"SmallProgramInMemory", 64 << 10, false, false},
                                           TrimCase{"SmallProgramFromFiles", 64 << 10, true, false},
                                           TrimCase{"ProgramOfTheThresholdFromFiles", kTrimAfterElementsOf, true, true},
                                           TrimCase{"LargeProgramInMemory", 2 << 20, false, true}),
                         [](const ::testing::TestParamInfo<TrimCase> &info) { return std::string(info.param.name); });

// The suffix array, its work space and the filter of the search, and the coders' windows and
// tables, are the largest buffers of a generation and live for one step of it; they are mapped,
// so that once freed they go back to the system instead of staying in the heap (or a coding
// thread's arena) under the next step. What the heap holds is the difference made and the coder's
// input chunks (a difference), and besides that the body and the check's restored file (a plain
// ensemble), where the search alone would take five bytes per old byte.
TEST(EnsembleSearchMemory, SearchAndCoderBuffersStayOffTheHeap)
{
    if (!MV3_COUNTS_HEAP)
        GTEST_SKIP() << "the sanitizer's allocator is not counted";
    const Bytes old = compressibleBytes(2 << 20);
    Bytes next = old;
    for (size_t at = 1000; at < next.size(); at += 5000)
        next[at] ^= 0x21;
    const struct {
        const char *name;
        size_t bytesPerByte;
        std::function<bool(ReadStream *, ReadStream *, WriteStream *)> generate;
    } cases[] = {
        {"difference, method 0", 2,
         [](ReadStream *from, ReadStream *to, WriteStream *out) { return GenerateDiff(from, to, out, false, 0); }},
        {"difference, method 2", 2,
         [](ReadStream *from, ReadStream *to, WriteStream *out) { return GenerateDiff(from, to, out, true, 2); }},
        {"plain ensemble", 4, [](ReadStream *from, ReadStream *to, WriteStream *out) {
             return GenerateEnsemblePatch(from, to, out, EnsembleElements::Plain);
         }}};
    CaptureLog log;
    SetLzma2WriterTuning(0, 2);
    for (const auto &each : cases) {
        SCOPED_TRACE(each.name);
        WriteStream patch;
        PeakHeap heap;
        ReadStream oldStream(old.data(), old.size()), newStream(next.data(), next.size());
        ASSERT_TRUE(each.generate(&oldStream, &newStream, &patch)) << log.joined();
        EXPECT_LT(heap.bytes(), each.bytesPerByte * next.size()) << log.joined();
    }
    SetLzma2WriterTuning(0, 0);
}

} // namespace
} // namespace mvpatch
