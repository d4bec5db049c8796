// Declares ComparingSink, which checks output against the bytes it should be instead of keeping it.
#pragma once

#include "outputsink.h"

#include <functional>
#include <memory>

namespace mvpatch {

// Compares each piece as it is committed with the expected bytes at the same place; the first
// difference, or output past their end, fails the sink. Holds one piece at a time.
class ComparingSink : public OutputSink
{
public:
    ComparingSink(const uint8_t *expected, size_t length);

    uint8_t *Room(size_t wanted, size_t *granted) override;
    [[nodiscard]] bool Commit(size_t count) override;
    uint32_t Crc() const override { return crc_; }
    bool Failed() const override { return failed_; }

    // Whether everything expected was committed, and nothing else.
    bool Matches() const { return !failed_ && compared_ == length_; }
    // Called with the compared length before and after each commit.
    void SetComparedHook(std::function<void(uint64_t before, uint64_t after)> hook) { hook_ = std::move(hook); }

private:
    const uint8_t *expected_;
    size_t length_;
    size_t compared_ = 0;
    uint32_t crc_;
    bool failed_ = false;
    std::unique_ptr<uint8_t[]> room_;
    std::function<void(uint64_t, uint64_t)> hook_;
};

} // namespace mvpatch
