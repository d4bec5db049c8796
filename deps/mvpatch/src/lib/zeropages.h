// Declares ZeroPages, a buffer of zero bytes that costs memory only where it is written.
#pragma once

#include <boost/noncopyable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace mvpatch {

// An anonymous mapping: pages that are only read stay shared zero pages, so a buffer that is
// mostly zeros (a difference's diff bytes between two near-equal inputs) holds little memory.
// A small one comes zeroed from the heap instead.
class ZeroPages : private boost::noncopyable
{
public:
    // A work buffer that is written whole anyway is populated as it is mapped: one call instead of
    // a fault per page, which costs more system time than the zeroing.
    explicit ZeroPages(size_t length, bool populate = false);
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
    bool heap_ = false;
};

class WriteStreamSet;

// Lays out the stream-set image of set in zero pages, its last stream followed by tail_length more
// bytes that stay zeros until the caller writes them (they end the image); the set's streams are
// freed as they are copied. Null when a length of the image passes 32 bits or it cannot be mapped.
std::unique_ptr<ZeroPages> LayOutStreamSet(WriteStreamSet *set, size_t tail_length);

} // namespace mvpatch
