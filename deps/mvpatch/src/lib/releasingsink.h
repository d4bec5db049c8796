// Declares ReleasingSink, output that lets go of the old input of a difference as it is read for the last time.
#pragma once

#include "bytesource.h"
#include "nothrowarray.h"
#include "outputsink.h"

#include <cstdint>
#include <functional>

namespace mvpatch {

// A difference held in memory can say ahead of time, for every point of its output, the lowest
// old position a later copy reads: below it the old input is not needed once the output has got
// that far. A correction between two encodings of nearly the same program reads its old input
// nearly in order, so the old input can shrink as the new one grows instead of both being held
// whole. Passes output on to another sink.
class ReleasingSink : public OutputSink
{
public:
    // release(below) lets go of old bytes [0, below); it is called with rising values only.
    ReleasingSink(OutputSink *sink, std::function<void(uint64_t)> release);

    // Reads the control of patch (length bytes from where it stands, a difference without header)
    // through a fork of it, for an old input of old_length bytes. What the apply would refuse
    // ends the reading there: the apply stops at the same triple, before it reads the old input.
    // With no plan (a compressed payload, memory out) nothing is released.
    void Plan(const ByteSource &patch, uint64_t length, uint64_t old_length);

    // At most one step of release at a time, so that the old input goes as the output grows.
    uint8_t *Room(size_t wanted, size_t *granted) override;
    [[nodiscard]] bool Commit(size_t count) override;
    uint32_t Crc() const override { return sink_->Crc(); }
    bool Failed() const override { return sink_->Failed(); }

private:
    // A copy of the old run [position, position + copy) that makes the output from output on;
    // later is the lowest position the copies after it read.
    struct Point {
        uint64_t output;
        uint64_t position;
        uint64_t copy;
        uint64_t later;
    };

    OutputSink *sink_;
    std::function<void(uint64_t)> release_;
    NoThrowArray<Point, 64> points_;
    size_t next_ = 0;
    uint64_t produced_ = 0;
    uint64_t released_ = 0;
};

} // namespace mvpatch
