// Defines ReleasingSink, output that lets go of the old input of a difference as it is read for the last time.
#include "releasingsink.h"

#include "sourcereader.h"
#include "streams.h"

#include <algorithm>

namespace mvpatch {

namespace {

// Old bytes are let go of in steps of at least this many, so that the calls stay few.
constexpr uint64_t kReleaseStep = 256 << 10;

} // namespace

ReleasingSink::ReleasingSink(OutputSink *sink, std::function<void(uint64_t)> release)
    : sink_(sink), release_(std::move(release))
{
}

void ReleasingSink::Plan(const ByteSource &patch, uint64_t length, uint64_t old_length)
{
    points_.clear();
    next_ = 0;
    const std::unique_ptr<ByteSource> fork = patch.Fork();
    if (!fork)
        return;
    SourceReader reader(fork.get(), length);
    uint8_t method;
    uint32_t newSize, lengths[3];
    if (!reader.ReadByte(&method) || method != 0 || !reader.ReadVarint32(&newSize))
        return;
    for (uint32_t &runLength : lengths) {
        if (!reader.ReadVarint32(&runLength))
            return;
    }
    const uint64_t controlEnd = reader.Consumed() + lengths[0];
    // The checks are the apply's, in its order: a copy it makes is counted before its extra run is
    // judged.
    uint64_t produced = 0;
    int64_t position = 0;
    while (produced < newSize) {
        int32_t copy, extra, seek;
        if (!reader.ReadVarint32Signed(&copy) || !reader.ReadVarint32Signed(&extra) ||
            !reader.ReadVarint32Signed(&seek) || reader.Consumed() > controlEnd)
            break;
        if (copy < 0 || position < 0 || !RangeFits(uint64_t(position), uint64_t(copy), old_length) ||
            uint64_t(copy) > newSize - produced)
            break;
        if (copy > 0 && !points_.push_back({produced, uint64_t(position), uint64_t(copy), 0})) {
            points_.clear();
            return;
        }
        produced += uint64_t(copy);
        if (extra < 0 || uint64_t(extra) > newSize - produced)
            break;
        produced += uint64_t(extra);
        position += int64_t(copy) + seek;
    }
    uint64_t later = old_length;
    for (size_t i = points_.size(); i-- > 0;) {
        points_[i].later = later;
        later = std::min(later, points_[i].position);
    }
}

uint8_t *ReleasingSink::Room(size_t wanted, size_t *granted)
{
    return sink_->Room(std::min<size_t>(wanted, kReleaseStep), granted);
}

bool ReleasingSink::Commit(size_t count)
{
    if (!sink_->Commit(count))
        return false;
    produced_ += count;
    while (next_ < points_.size() && points_[next_].output + points_[next_].copy <= produced_)
        ++next_;
    if (next_ == points_.size())
        return true;
    // A copy reads its old run in order: what it has passed is not read by it again.
    const Point &point = points_[next_];
    const uint64_t passed = produced_ > point.output ? produced_ - point.output : 0;
    const uint64_t below = std::min(point.position + passed, point.later);
    if (below >= released_ + kReleaseStep) {
        release_(below);
        released_ = below;
    }
    return true;
}

} // namespace mvpatch
