// Defines the create side of the binary difference patch: matching, by suffix array or sampled index, and patch
// writing.
#include "diff.h"

#include "commonprefix.h"
#include "crc.h"
#include "largematcher.h"
#include "log.h"
#include "lzma2blockwriter.h"
#include "lzmaio.h"
#include "sais.h"
#include "zeropages.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace mvpatch {

namespace {

// The new size is a 32-bit field of the patch.
constexpr uint64_t kMaxNew = uint64_t(1) << 32;
// The suffix array holds 32-bit positions.
constexpr uint64_t kSuffixArrayLimit = uint64_t(1) << 31;
// Old inputs longer than this are matched through the sampled index: the suffix array would take
// more than 4 GiB to hold and about twice that while it is built. Below it the suffix array's exact
// longest matches give the smaller patch.
constexpr uint64_t kLargeOld = uint64_t(1) << 30;
// Lowers kLargeOld, so tests reach the sampled index on small inputs.
constexpr const char *kLargeOldVariable = "MVPATCH_LARGE_OLD";
// Lowers the largest value a triple field takes (2^31 - 1), so tests reach the split triples of
// inputs beyond 2 GiB on small inputs.
constexpr const char *kFieldLimitVariable = "MVPATCH_TRIPLE_FIELD";

// A match found elsewhere replaces the current alignment only when it matches more bytes over its
// length than the current alignment does, by a gain that pays for the new triple.
struct SwitchGains {
    int64_t near; // for a match whose old position lies within nearDistance of the current alignment's
    int64_t far;
    int64_t nearDistance;
};

constexpr SwitchGains kFileGains{8, 8, 0};
// Encoded programs: a nearby alignment (a table or a literal run that moved a little further) is
// cheap to seek to and pays after a few bytes, while a far one is mostly a coincidence of similar
// code or table entries. Measured on the stream-set images of real releases (x86-64 ELF, PE32+,
// Mach-O), this takes 2-8% off their compressed difference against one gain of 8 for both.
constexpr SwitchGains kProgramGains{5, 24, 4096};
// A match this long that does not replace the current alignment is skipped but for its tail, where
// a better one may start: looking it up again at every byte would cost its length squared.
constexpr int64_t kLongMatch = 256;
constexpr int64_t kLongMatchTail = 64;
// Copies shorter than kMinCopy, and those shorter than kShortCopy that move the old position by
// more than kFarJump against the copy before, are left to the extra bytes: their two seeks cost
// more than the compressor spends on the bytes.
constexpr int64_t kMinCopy = 8;
constexpr int64_t kShortCopy = 32;
constexpr int64_t kFarJump = 4096;
// How many equally long matches on each side of the found one are weighed, and up to which match
// length; beyond it the choice hardly matters and the comparisons would cost more.
constexpr int64_t kNearestWindow = 16;
constexpr int64_t kNearestMaxLength = 4096;
// Window of the LZMA2 blocks. Differences of aligned copies repeat at short range and compress as
// well or better in a small window; 256 KiB still serves long inserted text nearly as well as a
// large one, while the encoder's memory grows about ten times the window. Small payloads get an
// eighth of their length (at least 64 KiB), which keeps generating a small patch small.
constexpr uint32_t kDictionary = 256 << 10;
constexpr uint32_t kSmallestDictionary = 64 << 10;
// Payloads of old inputs beyond the large-input threshold: the members a new archive adds repeat
// each other at long range. Measured on a 1.1 GB stored archive pair, 8 MiB takes 15% off the
// patch at the same CPU time; the encoder's 90 MiB are small against the index.
constexpr uint32_t kLargeDictionary = 8 << 20;

uint32_t dictionaryFor(size_t length, uint32_t largest = kDictionary)
{
    return uint32_t(std::max<size_t>(kSmallestDictionary, std::min<size_t>(largest, length / 8)));
}

void logError(const std::string &message)
{
    Log(message, LogLevel_ERROR);
}

// The value of a variable that lowers a limit, when it is a number from least up to the limit.
uint64_t lowered(const char *variable, uint64_t least, uint64_t limit)
{
    const char *text = std::getenv(variable);
    if (text && *text) {
        char *end = nullptr;
        const unsigned long long value = std::strtoull(text, &end, 10);
        if (*end == '\0' && value >= least && value < limit)
            return value;
    }
    return limit;
}

// A copy from the old input followed by extra bytes: one control triple.
struct Block {
    int64_t newPos;
    int64_t oldPos;
    int64_t copy;
    int64_t extra;
};

// Answers "does some 8-byte string of the old input occur here" with few false positives, so the
// suffix array is searched only where a long match can exist.
class GramFilter
{
public:
    bool build(const uint8_t *old, int64_t n)
    {
        bits_ = 10;
        while (bits_ < 36 && (int64_t(1) << bits_) < n * 4)
            ++bits_;
        pages_.reset(new (std::nothrow) ZeroPages((size_t(1) << bits_) / 8, true));
        if (!pages_ || !pages_->IsValid())
            return false;
        words_ = reinterpret_cast<uint64_t *>(pages_->data());
        for (int64_t i = 0; i + 8 <= n; ++i) {
            const uint64_t h = hash(old + i);
            words_[h >> 6] |= uint64_t(1) << (h & 63);
        }
        return true;
    }
    bool mayOccur(const uint8_t *p) const
    {
        const uint64_t h = hash(p);
        return (words_[h >> 6] >> (h & 63)) & 1;
    }

private:
    uint64_t hash(const uint8_t *p) const { return (LoadWord(p) * 0x9E3779B97F4A7C15ull) >> (64 - bits_); }

    int bits_ = 0;
    std::unique_ptr<ZeroPages> pages_;
    uint64_t *words_ = nullptr;
};

class Matcher
{
public:
    Matcher(const uint8_t *old, int64_t n, const uint8_t *neu, int64_t m) : old_(old), n_(n), new_(neu), m_(m) {}

    bool prepare();
    // The longest exact match of new[i..) in the old input, the nearest to offset among equals.
    void lookup(int64_t i, int64_t offset, int64_t *pos, int64_t *length) const;

private:
    // Longest exact match of new[i..) in the old input: its old position and length.
    void search(int64_t i, int64_t *pos, int64_t *length, int64_t *rank = nullptr) const;
    int64_t nearest(int64_t i, int64_t rank, int64_t length, int64_t offset, int64_t pos) const;
    int64_t suffixMatch(int64_t i, int64_t rank, int64_t skip) const;

    const uint8_t *old_;
    int64_t n_;
    const uint8_t *new_;
    int64_t m_;
    // The suffix array and the filter are mapped, not taken from the heap: they are the largest
    // buffers of a generation and live only for its search, and freed, the heap would keep them.
    std::unique_ptr<ZeroPages> saPages_;
    const int32_t *sa_ = nullptr;
    GramFilter filter_;
};

bool Matcher::prepare()
{
    if (n_ == 0)
        return true;
    saPages_.reset(new (std::nothrow) ZeroPages(size_t(n_) * sizeof(int32_t), true));
    if (!saPages_ || !saPages_->IsValid())
        return false;
    int32_t *const sa = reinterpret_cast<int32_t *>(saPages_->data());
    sa_ = sa;
    return BuildSuffixArray(old_, static_cast<int32_t>(n_), sa) && filter_.build(old_, n_);
}

int64_t Matcher::suffixMatch(int64_t i, int64_t rank, int64_t skip) const
{
    const int64_t start = sa_[rank];
    const int64_t limit = std::min(m_ - i, n_ - start);
    return skip + CommonPrefix(new_ + i + skip, old_ + start + skip, limit - skip);
}

void Matcher::search(int64_t i, int64_t *pos, int64_t *length, int64_t *rank) const
{
    // Binary search for new[i..)'s place among the sorted suffixes. Every suffix between two
    // bounds shares at least the shorter of their common prefixes with the query, so comparisons
    // resume there instead of at the first byte.
    int64_t lo = 0, hi = n_ - 1;
    int64_t lcpLo = suffixMatch(i, lo, 0);
    int64_t lcpHi = suffixMatch(i, hi, 0);
    while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        const int64_t l = suffixMatch(i, mid, std::min(lcpLo, lcpHi));
        const int64_t start = sa_[mid];
        const bool suffixBelow = l < m_ - i && (start + l == n_ || old_[start + l] < new_[i + l]);
        if (suffixBelow) {
            lo = mid;
            lcpLo = l;
        } else {
            hi = mid;
            lcpHi = l;
        }
    }
    const bool takeLo = lcpLo >= lcpHi;
    *pos = sa_[takeLo ? lo : hi];
    *length = takeLo ? lcpLo : lcpHi;
    if (rank)
        *rank = takeLo ? lo : hi;
}

// Among the suffixes next to the found one that share its whole match, takes the one nearest to
// the current alignment: its seek is smaller and it is likelier to go on matching after the run.
int64_t Matcher::nearest(int64_t i, int64_t rank, int64_t length, int64_t offset, int64_t pos) const
{
    if (length > kNearestMaxLength)
        return pos;
    int64_t best = pos;
    int64_t bestDistance = std::abs(pos - i - offset);
    for (const int64_t step : {-1, 1}) {
        for (int64_t r = rank + step, k = 0; k < kNearestWindow && r >= 0 && r < n_; r += step, ++k) {
            const int64_t start = sa_[r];
            if (n_ - start < length || CommonPrefix(new_ + i, old_ + start, length) < length)
                break;
            const int64_t distance = std::abs(start - i - offset);
            if (distance < bestDistance) {
                bestDistance = distance;
                best = start;
            }
        }
    }
    return best;
}

void Matcher::lookup(int64_t i, int64_t offset, int64_t *pos, int64_t *length) const
{
    *length = 0;
    // Where no 8-byte string of the old input starts, the search is skipped.
    if (n_ > 0 && (m_ - i < 8 || filter_.mayOccur(new_ + i))) {
        int64_t rank;
        search(i, pos, length, &rank);
        if (*length > 0)
            *pos = nearest(i, rank, *length, offset, *pos);
    }
}

// Both inputs whole.
struct Inputs {
    const uint8_t *old;
    int64_t n;
    const uint8_t *neu;
    int64_t m;
    bool same(int64_t j, int64_t offset) const
    {
        const int64_t o = j + offset;
        return o >= 0 && o < n && neu[j] == old[o];
    }
};

// Hands input pages back to the caller as a pass over the new input moves on: every kPagerStep
// bytes, the new input behind the pass and the old input whole. Matching and the diff run read
// the old input at random, so no range of it is ever done with; but dropped pages of a mapped
// file come back from the page cache on the next touch (a minor fault per few dozen KiB), so
// dropping them all once per step keeps resident only the pages that one step touched.
constexpr int64_t kPagerStep = int64_t(64) << 20;

class Pager
{
public:
    Pager(const Inputs &in, const DiffInputRelease &release) : in_(in), release_(release) {}

    const DiffInputRelease &release() const { return release_; }
    // A pass starts over at the beginning of the new input.
    void restart() { next_ = kPagerStep; }
    void reached(int64_t position)
    {
        if (position >= next_)
            drop(position);
    }
    void drop(int64_t position)
    {
        next_ = position + kPagerStep;
        if (!release_)
            return;
        if (in_.n > 0)
            release_(in_.old, size_t(in_.n));
        if (position > 0)
            release_(in_.neu, size_t(position));
    }

private:
    const Inputs &in_;
    const DiffInputRelease &release_;
    int64_t next_ = kPagerStep;
};

// One pass over the new input. At each position the longest exact match in the old input is
// weighed against the current alignment over the same bytes; where it wins clearly, the bytes since
// the last cut go to a copy under the old alignment, grown forward while at least half its bytes
// match, then extra bytes, and the new match grown backward the same way, overlaps split where the
// two alignments' matches balance best. Differing bytes inside a copy are mostly small changes
// (moved addresses, renamed identifiers) whose differences compress well.
template <class Finder>
void findBlocks(const Inputs &in, const SwitchGains &gains, const Finder &finder, Pager *pager,
                std::vector<Block> *blocks)
{
    const uint8_t *const old = in.old;
    const int64_t n = in.n;
    const uint8_t *const neu = in.neu;
    const int64_t m = in.m;
    const auto same = [&in](int64_t j, int64_t offset) { return in.same(j, offset); };
    int64_t scan = 0, len = 0, pos = 0, lastScan = 0, lastPos = 0, lastOffset = 0;
    while (scan < m) {
        // oldScore counts the bytes of [scan, scored) that match under the current alignment.
        int64_t oldScore = 0;
        int64_t scored = scan += len;
        for (; scan < m; ++scan) {
            pager->reached(scan);
            // Only a match of more than the switch gain or one the alignment already covers
            // matters.
            finder.lookup(scan, lastOffset, &pos, &len);
            for (; scored < scan + len; ++scored)
                oldScore += same(scored, lastOffset);
            const int64_t gain = std::abs(pos - scan - lastOffset) <= gains.nearDistance ? gains.near : gains.far;
            if ((len == oldScore && len != 0) || len > oldScore + gain)
                break;
            const int64_t next = len >= kLongMatch ? scan + len - kLongMatchTail : scan + 1;
            for (; scan < next - 1; ++scan)
                oldScore -= same(scan, lastOffset);
            if (scored > scan)
                oldScore -= same(scan, lastOffset);
            else
                scored = scan + 1;
        }
        if (len == oldScore && scan != m)
            continue; // the current alignment covers this match
        int64_t score = 0, bestScore = 0, forward = 0;
        for (int64_t i = 0; lastScan + i < scan && lastPos + i < n;) {
            score += old[lastPos + i] == neu[lastScan + i];
            ++i;
            if (score * 2 - i > bestScore * 2 - forward) {
                bestScore = score;
                forward = i;
            }
        }
        int64_t backward = 0;
        if (scan < m) {
            score = bestScore = 0;
            for (int64_t i = 1; scan >= lastScan + i && pos >= i; ++i) {
                score += old[pos - i] == neu[scan - i];
                if (score * 2 - i > bestScore * 2 - backward) {
                    bestScore = score;
                    backward = i;
                }
            }
        }
        if (lastScan + forward > scan - backward) {
            const int64_t overlap = (lastScan + forward) - (scan - backward);
            int64_t balance = 0, bestBalance = 0, split = 0;
            for (int64_t i = 0; i < overlap; ++i) {
                balance += neu[lastScan + forward - overlap + i] == old[lastPos + forward - overlap + i];
                balance -= neu[scan - backward + i] == old[pos - backward + i];
                if (balance > bestBalance) {
                    bestBalance = balance;
                    split = i + 1;
                }
            }
            forward += split - overlap;
            backward -= split;
        }
        blocks->push_back({lastScan, lastPos, forward, (scan - backward) - (lastScan + forward)});
        lastScan = scan - backward;
        lastPos = pos - backward;
        lastOffset = pos - scan;
    }
}

// A triple costs a few bytes, and one that jumps far costs most, since its seek is large and
// unpredictable. A short copy that needs such a jump saves less than that: its bytes are cheaper
// as extra bytes, which the compressor codes in context.
void dropCostlyBlocks(std::vector<Block> *blocks, int64_t m)
{
    std::vector<Block> kept;
    for (const Block &b : *blocks) {
        if (b.copy < kMinCopy)
            continue;
        if (b.copy < kShortCopy && !kept.empty()) {
            const int64_t jump = (b.oldPos - b.newPos) - (kept.back().oldPos - kept.back().newPos);
            if (jump > kFarJump || jump < -kFarJump)
                continue;
        }
        kept.push_back(b);
    }
    blocks->swap(kept);
    for (size_t k = 0; k < blocks->size(); ++k) {
        Block &b = (*blocks)[k];
        const int64_t next = k + 1 < blocks->size() ? (*blocks)[k + 1].newPos : m;
        b.extra = next - (b.newPos + b.copy);
    }
}

struct Triple {
    int32_t copy;
    int32_t extra;
    int32_t seek;
};

// Appends one triple, split where a field leaves the patch's signed 32 bits: a longer copy or
// insertion goes on in triples of its own, a farther seek in triples that copy and insert nothing.
// The old position in between stays between the two ends of the seek, so it is never negative.
void addTriple(int64_t copy, int64_t extra, int64_t seek, int64_t most, std::vector<Triple> *triples)
{
    const int64_t least = -most - 1;
    for (; copy > most; copy -= most)
        triples->push_back({int32_t(most), 0, 0});
    for (; extra > most; extra -= most, copy = 0)
        triples->push_back({int32_t(copy), int32_t(most), 0});
    int64_t step = std::min(std::max(seek, least), most);
    triples->push_back({int32_t(copy), int32_t(extra), int32_t(step)});
    for (seek -= step; seek != 0; seek -= step) {
        step = std::min(std::max(seek, least), most);
        triples->push_back({0, 0, int32_t(step)});
    }
}

// Turns blocks into control triples; new bytes before the first block are extra bytes of a
// leading triple that copies nothing.
std::vector<Triple> makeTriples(const std::vector<Block> &blocks, int64_t m)
{
    const int64_t most = int64_t(lowered(kFieldLimitVariable, 1, std::numeric_limits<int32_t>::max()));
    std::vector<Triple> triples;
    const int64_t firstNew = blocks.empty() ? m : blocks.front().newPos;
    const int64_t firstOld = blocks.empty() ? 0 : blocks.front().oldPos;
    if (firstNew > 0 || firstOld > 0)
        addTriple(0, firstNew, firstOld, most, &triples);
    for (size_t k = 0; k < blocks.size(); ++k) {
        const Block &b = blocks[k];
        const int64_t oldAfter = b.oldPos + b.copy;
        const int64_t nextOld = k + 1 < blocks.size() ? blocks[k + 1].oldPos : oldAfter;
        addTriple(b.copy, b.extra, nextOld - oldAfter, most, &triples);
    }
    return triples;
}

// The three runs, written separately so each caller can lay them out as its method needs.
struct Runs {
    WriteStream control;
    uint64_t diffLength = 0;
    uint64_t extraLength = 0;
};

bool writeControl(const std::vector<Triple> &triples, Runs *runs)
{
    for (const Triple &t : triples) {
        if (!runs->control.WriteVarint32Signed(t.copy) || !runs->control.WriteVarint32Signed(t.extra) ||
            !runs->control.WriteVarint32Signed(t.seek))
            return false;
    }
    return true;
}

// The runs go to a sink in pieces of at most this length.
constexpr size_t kPiece = 1 << 20;

// The diff run: for each copy, its new bytes minus the old bytes under it.
bool emitDiffRun(const std::vector<Block> &blocks, const Inputs &in, Pager *pager, const DiffPatchSink &sink)
{
    std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[kPiece]);
    if (!piece)
        return false;
    size_t used = 0;
    pager->restart();
    for (const Block &b : blocks) {
        const uint8_t *from = in.old + b.oldPos;
        const uint8_t *to = in.neu + b.newPos;
        for (int64_t j = 0; j < b.copy;) {
            pager->reached(b.newPos + j);
            const size_t step = size_t(std::min<int64_t>(b.copy - j, int64_t(kPiece - used)));
            uint8_t *diff = piece.get() + used;
            for (size_t k = 0; k < step; ++k)
                diff[k] = static_cast<uint8_t>(to[j + int64_t(k)] - from[j + int64_t(k)]);
            used += step;
            j += int64_t(step);
            if (used == kPiece) {
                if (!sink(piece.get(), used))
                    return false;
                used = 0;
            }
        }
    }
    pager->drop(in.m);
    return used == 0 || sink(piece.get(), used);
}

// The extra run: the new bytes before the first copy and after each.
bool emitExtraRun(const std::vector<Block> &blocks, const Inputs &in, Pager *pager, const DiffPatchSink &sink)
{
    pager->restart();
    const auto emit = [&](int64_t from, int64_t length) {
        for (int64_t at = from; at < from + length; at += int64_t(kPiece)) {
            pager->reached(at);
            if (!sink(in.neu + at, size_t(std::min<int64_t>(int64_t(kPiece), from + length - at))))
                return false;
        }
        return true;
    };
    if (!emit(0, blocks.empty() ? in.m : blocks.front().newPos))
        return false;
    for (const Block &b : blocks) {
        if (!emit(b.newPos + b.copy, b.extra))
            return false;
    }
    pager->drop(in.m);
    return true;
}

// Both runs, back to back.
bool emitRuns(const std::vector<Block> &blocks, const Inputs &in, Pager *pager, const DiffPatchSink &sink)
{
    return emitDiffRun(blocks, in, pager, sink) && emitExtraRun(blocks, in, pager, sink);
}

// Writes length bytes of content, given by fill, as one LZMA2 block onto out, chunk by chunk.
bool writeBlock(uint64_t length, uint32_t window, WriteStream *out,
                const std::function<bool(Lzma2BlockWriter *writer)> &fill)
{
    Lzma2BlockWriter writer(
        size_t(length), [out](const uint8_t *data, size_t count) { return out->Write(data, count); }, window,
        Lzma2Content::Difference);
    return fill(&writer) && writer.Finish();
}

DiffPatchSink appendTo(Lzma2BlockWriter *writer)
{
    return [writer](const uint8_t *data, size_t length) { return writer->Append(data, length); };
}

// Finds the blocks with the suffix array, or above the large-input threshold with the sampled
// index; either is released once the blocks are known.
bool findMatches(const Inputs &in, DiffInput input, bool large, Pager *pager, std::vector<Block> *blocks)
{
    const SwitchGains &gains = input == DiffInput::EncodedPrograms ? kProgramGains : kFileGains;
    if (!large) {
        Matcher matcher(in.old, in.n, in.neu, in.m);
        if (!matcher.prepare()) {
            logError("Could not allocate the suffix array");
            return false;
        }
        findBlocks(in, gains, matcher, pager, blocks);
        return true;
    }
    LargeMatcher matcher(in.old, in.n, in.neu, in.m);
    if (!matcher.prepare(pager->release())) {
        logError("Could not allocate the index of " + std::to_string(in.n) + " old bytes");
        return false;
    }
    Log("matching " + std::to_string(in.n) + " old bytes through a sampled index of " +
            std::to_string(matcher.indexBytes()) + " bytes, one window every " + std::to_string(matcher.step()) +
            " bytes",
        LogLevel_INFO);
    findBlocks(in, gains, matcher, pager, blocks);
    pager->drop(in.m);
    Log(std::to_string(blocks->size()) + " copies found through the sampled index", LogLevel_INFO);
    return true;
}

// The checksum of the new input, read in steps so that its pages can go.
uint32_t newInputCrc(const Inputs &in, Pager *pager)
{
    pager->restart();
    uint32_t crc = CalculateCrc(nullptr, 0);
    for (int64_t at = 0; at < in.m; at += int64_t(kPiece)) {
        pager->reached(at);
        crc = UpdateCrc(crc, in.neu + at, size_t(std::min<int64_t>(int64_t(kPiece), in.m - at)));
    }
    pager->drop(in.m);
    return crc;
}

// The three lengths and the control run, which open the payload of methods 0 and 2.
bool writeRawHead(const Runs &runs, WriteStream *head)
{
    return head->WriteSizeVarint32(runs.control.Length()) && head->WriteSizeVarint32(runs.diffLength) &&
           head->WriteSizeVarint32(runs.extraLength) && head->Write(runs.control.Buffer(), runs.control.Length());
}

// The payload is made as it is written: the diff run in a second pass over the blocks, the
// extra run in a third, each compressed chunk by chunk, so that it is never held whole.
bool writePayload(const Inputs &in, const std::vector<Block> &blocks, const Runs &runs, int method, uint32_t largest,
                  Pager *pager, WriteStream *patch)
{
    const auto runsInto = [&](Lzma2BlockWriter *writer) { return emitRuns(blocks, in, pager, appendTo(writer)); };
    if (method == 1) {
        const uint32_t window = dictionaryFor(size_t(in.m), largest);
        return WriteLzma2(runs.control.Buffer(), runs.control.Length(), patch, window, Lzma2Content::Difference) &&
               writeBlock(runs.diffLength, window, patch,
                          [&](Lzma2BlockWriter *writer) { return emitDiffRun(blocks, in, pager, appendTo(writer)); }) &&
               writeBlock(runs.extraLength, window, patch,
                          [&](Lzma2BlockWriter *writer) { return emitExtraRun(blocks, in, pager, appendTo(writer)); });
    }
    // Methods 0 and 2: the three lengths and the control run, then the two runs.
    WriteStream head;
    if (!writeRawHead(runs, &head))
        return false;
    if (method == 0) {
        return patch->Write(head.Buffer(), head.Length()) && patch->Reserve(size_t(in.m)) &&
               emitRuns(blocks, in, pager,
                        [patch](const uint8_t *data, size_t length) { return patch->Write(data, length); });
    }
    const uint64_t length = head.Length() + uint64_t(in.m);
    return writeBlock(length, dictionaryFor(size_t(length), largest), patch, [&](Lzma2BlockWriter *writer) {
        return writer->Append(head.Buffer(), head.Length()) && runsInto(writer);
    });
}

// The copies found and the runs they make; the payload is written from them.
struct Plan {
    std::vector<Block> blocks;
    Runs runs;
    uint32_t largest = kDictionary;
};

bool makePlan(const Inputs &in, DiffInput input, Pager *pager, Plan *plan)
{
    const bool large = uint64_t(in.n) > LargeDiffThreshold();
    plan->largest = large ? kLargeDictionary : kDictionary;
    std::vector<Triple> triples;
    try {
        if (!findMatches(in, input, large, pager, &plan->blocks))
            return false;
        dropCostlyBlocks(&plan->blocks, in.m);
        triples = makeTriples(plan->blocks, in.m);
    } catch (const std::bad_alloc &) {
        // The lists grow with the input; running out of memory here fails the generation.
        logError("Could not allocate the match list");
        return false;
    }
    for (const Block &b : plan->blocks)
        plan->runs.diffLength += uint64_t(b.copy);
    plan->runs.extraLength = uint64_t(in.m) - plan->runs.diffLength;
    return writeControl(triples, &plan->runs);
}

bool generate(const Inputs &in, WriteStream *patch, bool header, int method, DiffInput input,
              const DiffInputRelease &release)
{
    Pager pager(in, release);
    Plan plan;
    if (!makePlan(in, input, &pager, &plan))
        return false;
    const Runs &runs = plan.runs;
    // Method 2 compresses the lengths, the control run and every new byte as one block, whose
    // size is a 32-bit field as well.
    constexpr uint64_t kLengthFields = 15;
    const uint64_t payloadLength = kLengthFields + runs.control.Length() + uint64_t(in.m);
    if (method == 2 && payloadLength >= kMaxNew) {
        logError("difference payload of " + std::to_string(payloadLength) +
                 " bytes too large for one compressed block");
        return false;
    }

    if (header) {
        if (!patch->Write(kDiffMagic, sizeof kDiffMagic) || !patch->WriteVarint32(newInputCrc(in, &pager)))
            return false;
    }
    const uint8_t methodByte = static_cast<uint8_t>(method);
    return patch->Write(&methodByte, 1) && patch->WriteSizeVarint32(size_t(in.m)) &&
           writePayload(in, plan.blocks, runs, method, plan.largest, &pager, patch);
}

// Method 0 without header, handed over in pieces: the method byte, the new size, the lengths and
// the control run, then the diff and extra runs as they are made.
bool generateRaw(const Inputs &in, const DiffPatchStart &start, const DiffPatchSink &sink, DiffInput input,
                 const DiffInputRelease &release)
{
    Pager pager(in, release);
    Plan plan;
    if (!makePlan(in, input, &pager, &plan))
        return false;
    const uint8_t methodByte = 0;
    WriteStream head;
    if (!head.Write(&methodByte, 1) || !head.WriteSizeVarint32(size_t(in.m)) || !writeRawHead(plan.runs, &head))
        return false;
    return start(head.Length() + uint64_t(in.m)) && sink(head.Buffer(), head.Length()) &&
           emitRuns(plan.blocks, in, &pager, sink);
}

// Both inputs whole, taken from their streams, which are consumed; false (logged) when they cannot
// make a patch.
bool takeInputs(ReadStream *old_stream, ReadStream *new_stream, Inputs *in)
{
    *in = Inputs{old_stream->Current(), int64_t(old_stream->Remaining()), new_stream->Current(),
                 int64_t(new_stream->Remaining())};
    // The old input may be of any size: each seek moves by at most 2^31 bytes, but the apply keeps
    // the old position in 64 bits and takes as many seeks as it needs.
    if (uint64_t(in->m) >= kMaxNew) {
        logError(" new stream too large");
        return false;
    }
    if (!old_stream->Skip(size_t(in->n))) {
        logError("error in old_stream size");
        return false;
    }
    if (!new_stream->Skip(size_t(in->m))) {
        logError("error in new_stream size");
        return false;
    }
    return true;
}

} // namespace

uint64_t LargeDiffThreshold()
{
    return lowered(kLargeOldVariable, 0, kLargeOld);
}

bool GenerateDiff(ReadStream *old_stream, ReadStream *new_stream, WriteStream *patch, bool header, int method,
                  DiffInput input, const DiffInputRelease &release)
{
    Inputs in{};
    if (!takeInputs(old_stream, new_stream, &in))
        return false;
    if (method < 0 || method > 2) {
        logError("Invalid compression method");
        return false;
    }
    bool generated = false;
    try {
        generated = generate(in, patch, header, method, input, release);
    } catch (const std::bad_alloc &) {
        logError("Out of memory generating a difference patch");
        return false;
    }
    // The stream's own failures are silent; name them once here.
    if (!generated && patch->Failed())
        logError("Could not allocate the difference patch");
    return generated;
}

bool GenerateRawDiff(ReadStream *old_stream, ReadStream *new_stream, const DiffPatchStart &start,
                     const DiffPatchSink &sink, DiffInput input, const DiffInputRelease &release)
{
    Inputs in{};
    if (!takeInputs(old_stream, new_stream, &in))
        return false;
    try {
        return generateRaw(in, start, sink, input, release);
    } catch (const std::bad_alloc &) {
        logError("Out of memory generating a difference patch");
        return false;
    }
}

} // namespace mvpatch
