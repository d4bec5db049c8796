// Declares ZeroPages, a buffer of zero bytes that costs memory only where it is written.
#pragma once

#include <boost/noncopyable.hpp>
#include <cstddef>
#include <cstdint>

namespace mvpatch {

// An anonymous mapping: pages that are only read stay shared zero pages, so a buffer that is
// mostly zeros (a difference's diff bytes between two near-equal inputs) holds little memory.
class ZeroPages : private boost::noncopyable
{
public:
    explicit ZeroPages(size_t length);
    ~ZeroPages();

    // False when the mapping failed; a buffer of length 0 maps nothing and is valid.
    bool IsValid() const { return valid_; }
    uint8_t *data() { return data_; }
    const uint8_t *data() const { return data_; }
    size_t length() const { return length_; }

private:
    uint8_t *data_ = nullptr;
    size_t length_ = 0;
    bool valid_ = false;
};

} // namespace mvpatch
