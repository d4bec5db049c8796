// Defines the sampled hash index that finds long matches of a new input in an old input of any size.
//
// A suffix array costs four bytes per old byte and more while it is built; for an archive of
// several gigabytes that is more memory than a player's or publisher's machine has. This index
// keeps one entry for every step-th position of the old input (step 32): the hash of the kWindow
// (32) bytes starting there. The new input is looked up at every position, so any run of at
// least kWindow + step - 1 bytes that the two inputs share contains a sampled window and is found,
// at most step - 1 bytes after it starts. The caller's backward extension recovers those bytes
// and its forward and backward extensions, which tolerate scattered differing bytes, join the
// exact matches into copies under one alignment, as with the suffix array.
//
// Memory: the entries live in buckets of four 8-byte slots (a 32-bit fingerprint of the hash and
// the sample number), one bucket per three samples: about 11 bytes per sample, a third of a byte
// per old byte. A bucket that is full drops further samples; a window that occurs again keeps its
// first occurrence only. For old inputs beyond 128 GiB the step doubles so sample numbers fit
// in 32 bits. The table is allocated zeroed by the system, so buckets that stay empty cost no
// pages.
//
// Cost: building reads the old input once and hashes every step-th window. Looking up first checks
// whether the current alignment still holds for kWindow bytes (a sequential comparison, after which
// the caller skips the whole run): inside long matching runs no hash is computed at all. Elsewhere
// each new position costs one hash, one bucket read (a cache miss) and, on a fingerprint match,
// a comparison of the candidate's bytes. Time is linear in both inputs.
#include "largematcher.h"

#include "commonprefix.h"

#include <algorithm>
#include <cstdlib>

namespace mvpatch {

namespace {

// Distance between sampled windows of the old input.
constexpr int64_t kStep = 32;
// Samples per bucket of four slots, on average.
constexpr size_t kLoad = 3;
// How many samples ahead the build loads its buckets into cache.
constexpr int64_t kPrefetch = 16;
// The build hands back the old bytes it has read in steps of this size.
constexpr int64_t kReleaseStep = int64_t(64) << 20;

inline uint64_t mix(uint64_t h, uint64_t word, uint64_t factor)
{
    h ^= word;
    h = (h << 27) | (h >> 37);
    return h * factor;
}

} // namespace

LargeMatcher::LargeMatcher(const uint8_t *old, int64_t old_length, const uint8_t *neu, int64_t new_length)
    : old_(old), n_(old_length), new_(neu), m_(new_length)
{
}

LargeMatcher::~LargeMatcher()
{
    std::free(buckets_);
}

uint64_t LargeMatcher::hash(const uint8_t *p) const
{
    uint64_t h = mix(0x243F6A8885A308D3ull, LoadWord(p), 0x9E3779B97F4A7C15ull);
    h = mix(h, LoadWord(p + 8), 0xC2B2AE3D27D4EB4Full);
    h = mix(h, LoadWord(p + 16), 0x165667B19E3779F9ull);
    h = mix(h, LoadWord(p + 24), 0xFF51AFD7ED558CCDull);
    return h ^ (h >> 31);
}

size_t LargeMatcher::bucketIndex(uint64_t h) const
{
    // The high bits choose the bucket, the low 32 bits are the fingerprint.
    return size_t((static_cast<unsigned __int128>(h) * bucketCount_) >> 64);
}

bool LargeMatcher::prepare(const std::function<void(const uint8_t *data, size_t length)> &release)
{
    if (n_ < kWindow)
        return true;
    step_ = kStep;
    while ((n_ - kWindow) / step_ + 1 >= int64_t(0xFFFFFFFF))
        step_ *= 2;
    const int64_t samples = (n_ - kWindow) / step_ + 1;
    bucketCount_ = size_t(samples) / kLoad + 1;
    buckets_ = static_cast<Bucket *>(std::calloc(bucketCount_, sizeof(Bucket)));
    if (!buckets_) {
        bucketCount_ = 0;
        return false;
    }
    uint64_t ahead[kPrefetch];
    int64_t released = 0;
    for (int64_t s = 0; s < samples + kPrefetch; ++s) {
        const int64_t slot = s % kPrefetch;
        if (s >= kPrefetch) {
            const uint64_t h = ahead[slot];
            const uint64_t fingerprint = h & 0xFFFFFFFFu;
            Bucket &bucket = buckets_[bucketIndex(h)];
            for (uint64_t &entry : bucket.slot) {
                if (entry == 0) {
                    entry = fingerprint << 32 | uint64_t(s - kPrefetch + 1);
                    break;
                }
                if (entry >> 32 == fingerprint)
                    break; // the same window again, most likely: the first occurrence stays
            }
        }
        if (s < samples) {
            if (release && s * step_ >= released + kReleaseStep) {
                release(old_ + released, size_t(s * step_ - released));
                released = s * step_;
            }
            ahead[slot] = hash(old_ + s * step_);
            __builtin_prefetch(&buckets_[bucketIndex(ahead[slot])], 1);
        }
    }
    if (release)
        release(old_ + released, size_t(n_ - released));
    return true;
}

void LargeMatcher::lookup(int64_t i, int64_t offset, int64_t *pos, int64_t *length) const
{
    const int64_t limit = m_ - i;
    const int64_t aligned = i + offset;
    if (aligned >= 0 && aligned < n_) {
        const int64_t run = CommonPrefix(new_ + i, old_ + aligned, std::min(limit, n_ - aligned));
        if (run >= kWindow || (run > 0 && run == limit)) {
            *pos = aligned;
            *length = run;
            return;
        }
    }
    *length = 0;
    if (limit < kWindow || !buckets_)
        return;
    const uint64_t h = hash(new_ + i);
    const uint64_t fingerprint = h & 0xFFFFFFFFu;
    int64_t best = 0, bestPos = 0;
    for (const uint64_t entry : buckets_[bucketIndex(h)].slot) {
        if (entry == 0)
            break;
        if (entry >> 32 != fingerprint)
            continue;
        const int64_t start = int64_t((entry & 0xFFFFFFFFu) - 1) * step_;
        const int64_t run = CommonPrefix(new_ + i, old_ + start, std::min(limit, n_ - start));
        if (run >= kWindow && run > best) {
            best = run;
            bestPos = start;
        }
    }
    if (best > 0) {
        *pos = bestPos;
        *length = best;
    }
}

} // namespace mvpatch
