// Declares the sampled hash index that finds long matches of a new input in an old input of any size.
#pragma once

#include <boost/noncopyable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace mvpatch {

class LargeMatcher : private boost::noncopyable
{
public:
    // Exact matches shorter than kWindow + sampling step - 1 bytes may be missed.
    static constexpr int64_t kWindow = 32;

    LargeMatcher(const uint8_t *old, int64_t old_length, const uint8_t *neu, int64_t new_length);
    ~LargeMatcher();

    // Builds the index of the old input; false when its memory cannot be allocated. release (when
    // given) hears of the old bytes read so far, every few dozen MiB.
    [[nodiscard]] bool prepare(const std::function<void(const uint8_t *data, size_t length)> &release = {});
    // A long exact match of new[i..) in the old input, preferring the alignment offset (old position
    // minus new position) when it holds for kWindow bytes. length is 0 when none is known; pos is
    // then left as it was.
    void lookup(int64_t i, int64_t offset, int64_t *pos, int64_t *length) const;

    // Bytes of memory the index takes, and the distance between its samples.
    size_t indexBytes() const { return bucketCount_ * sizeof(Bucket); }
    int64_t step() const { return step_; }

private:
    static constexpr int kWays = 4;
    struct Bucket {
        uint64_t slot[kWays]; // fingerprint << 32 | (sample number + 1); 0 is empty
    };

    uint64_t hash(const uint8_t *p) const;
    size_t bucketIndex(uint64_t h) const;

    const uint8_t *old_;
    int64_t n_;
    const uint8_t *new_;
    int64_t m_;
    int64_t step_ = 0;
    size_t bucketCount_ = 0;
    Bucket *buckets_ = nullptr;
};

} // namespace mvpatch
