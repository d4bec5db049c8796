// Defines ZeroRunSource, bytes read once from a source and held with their long zero runs left out.
#include "zerorunsource.h"

#include "sourcereader.h"

#include <algorithm>
#include <cstring>
#include <new>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace mvpatch {

namespace {

const uint8_t kZeroPage[4096] = {};

constexpr size_t kBlock = 64;

bool zeroBlock(const uint8_t *bytes)
{
#ifdef __SSE2__
    const __m128i *at = reinterpret_cast<const __m128i *>(bytes);
    const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(at), _mm_loadu_si128(at + 1)),
                                     _mm_or_si128(_mm_loadu_si128(at + 2), _mm_loadu_si128(at + 3)));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF;
#else
    uint64_t words[kBlock / 8];
    std::memcpy(words, bytes, sizeof words);
    uint64_t any = 0;
    for (uint64_t word : words)
        any |= word;
    return any == 0;
#endif
}

// The zero bytes at the start of bytes.
size_t zeroPrefix(const uint8_t *bytes, size_t count)
{
    size_t i = 0;
    while (i + kBlock <= count && zeroBlock(bytes + i))
        i += kBlock;
    while (i < count && bytes[i] == 0)
        ++i;
    return i;
}

struct Run {
    size_t start;
    size_t end;
};

// The first run of zeros in bytes [from, to) that is long enough to leave out or reaches to (and
// may go on in the next piece); {to, to} when there is none. A run long enough covers one of the
// 64-byte blocks counted from from, so only those are tested until one is zero.
Run findZeroRun(const uint8_t *bytes, size_t from, size_t to)
{
    static_assert(ZeroRunSource::kMinZeroRun >= 2 * kBlock - 1, "a run to leave out covers a whole block");
    size_t block = from;
    for (; block + kBlock <= to; block += kBlock) {
        if (!zeroBlock(bytes + block))
            continue;
        Run run{block, block + kBlock};
        while (run.start > from && bytes[run.start - 1] == 0)
            --run.start;
        run.end += zeroPrefix(bytes + run.end, to - run.end);
        if (run.end - run.start >= ZeroRunSource::kMinZeroRun || run.end == to)
            return run;
        block = run.end - kBlock;
    }
    Run tail{to, to};
    while (tail.start > block && bytes[tail.start - 1] == 0)
        --tail.start;
    return tail;
}

} // namespace

bool ZeroRunSource::holdZeros(uint32_t count)
{
    if (count >= kMinZeroRun)
        return segments_.push_back({count, 0});
    return holdLiterals(kZeroPage, count);
}

bool ZeroRunSource::holdLiterals(const uint8_t *bytes, size_t count)
{
    if (count == 0)
        return true;
    if (segments_.empty() && !segments_.push_back({0, 0}))
        return false;
    segments_.back().literals += static_cast<uint32_t>(count);
    return literals_.Write(bytes, count);
}

bool ZeroRunSource::ReadFrom(SourceReader *reader, uint32_t length)
{
    // Zeros at the end of what was read and not held yet: their run may go on in the next piece.
    uint32_t zeros = 0;
    for (uint32_t left = length; left > 0;) {
        const uint8_t *piece;
        size_t got;
        if (!reader->Take(left, &piece, &got))
            return false;
        left -= static_cast<uint32_t>(got);
        size_t at = 0;
        if (zeros > 0) {
            at = zeroPrefix(piece, got);
            zeros += static_cast<uint32_t>(at);
            if (at == got)
                continue;
            if (!holdZeros(zeros))
                return false;
            zeros = 0;
        }
        while (at < got) {
            const Run run = findZeroRun(piece, at, got);
            if (!holdLiterals(piece + at, run.start - at))
                return false;
            if (run.end == got) {
                zeros = static_cast<uint32_t>(run.end - run.start);
                break;
            }
            if (!holdZeros(static_cast<uint32_t>(run.end - run.start)))
                return false;
            at = run.end;
        }
    }
    return holdZeros(zeros);
}

size_t ZeroRunSource::HeldBytes() const
{
    return literals_.Capacity() + segments_.size() * sizeof(Segment);
}

bool ZeroRunSource::Next(size_t max, const uint8_t **data, size_t *count)
{
    while (zerosLeft_ == 0 && literalsLeft_ == 0) {
        if (segment_ == held_->segments_.size())
            return false;
        const Segment &segment = held_->segments_[segment_++];
        zerosLeft_ = segment.zeros;
        literalsLeft_ = segment.literals;
    }
    if (zerosLeft_ > 0) {
        *count = std::min<size_t>({max, zerosLeft_, sizeof kZeroPage});
        *data = kZeroPage;
        zerosLeft_ -= static_cast<uint32_t>(*count);
        return true;
    }
    *count = std::min<size_t>(max, literalsLeft_);
    *data = held_->literals_.Buffer() + literalAt_;
    literalAt_ += *count;
    literalsLeft_ -= static_cast<uint32_t>(*count);
    return true;
}

std::unique_ptr<ByteSource> ZeroRunSource::Fork() const
{
    std::unique_ptr<ZeroRunSource> fork(new (std::nothrow) ZeroRunSource);
    if (fork) {
        fork->held_ = held_;
        fork->segment_ = segment_;
        fork->zerosLeft_ = zerosLeft_;
        fork->literalsLeft_ = literalsLeft_;
        fork->literalAt_ = literalAt_;
    }
    return fork;
}

} // namespace mvpatch
