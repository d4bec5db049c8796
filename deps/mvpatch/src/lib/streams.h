// Declares the engine's byte primitives: read cursors, growable buffers, varints and stream sets.
#pragma once

#include <boost/noncopyable.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mvpatch {

class WriteStream;

// True when [offset, offset + size) lies inside a region of length bytes. Checked overflow-first,
// so hostile offsets and sizes cannot wrap around.
constexpr bool RangeFits(uint64_t offset, uint64_t size, uint64_t length)
{
    return offset <= length && size <= length - offset;
}

// A read cursor over bytes held elsewhere. A failed read leaves the cursor unmoved.
class ReadStream
{
public:
    ReadStream() = default;
    ReadStream(const uint8_t *data, size_t length) { Init(data, length); }
    // The cursor covers the bytes the stream holds now; it must not grow meanwhile.
    explicit ReadStream(const WriteStream &stream) { Init(stream); }

    void Init(const uint8_t *data, size_t length);
    void Init(const WriteStream &stream);

    [[nodiscard]] bool Read(void *dest, size_t count);
    [[nodiscard]] bool Skip(size_t count);
    [[nodiscard]] bool ReadVarint32(uint32_t *out)
    {
        // Most values of the engine's streams (opcodes, small counts and indexes) take one byte:
        // those stay inline.
        if (current_ != end_ && *current_ < 0x80) {
            *out = *current_++;
            return true;
        }
        return readVarint32Slow(out);
    }
    [[nodiscard]] bool ReadVarint32Signed(int32_t *out);
    // Returns the next count bytes and moves past them, or null with the cursor unmoved when fewer
    // remain. Taking zero bytes always succeeds.
    [[nodiscard]] const uint8_t *Take(size_t count);
    // Points view at bytes [offset, offset + size) of this stream's whole region (counted from
    // Start(), not from the cursor). Fails, leaving view untouched, when the range passes the end.
    [[nodiscard]] bool View(uint64_t offset, uint64_t size, ReadStream *view) const;

    const uint8_t *Start() const { return start_; }
    const uint8_t *Current() const { return current_; }
    const uint8_t *End() const { return end_; }
    size_t Length() const { return static_cast<size_t>(end_ - start_); }
    size_t Remaining() const { return static_cast<size_t>(end_ - current_); }
    bool Empty() const { return current_ == end_; }

private:
    bool readVarint32Slow(uint32_t *out);

    const uint8_t *start_ = nullptr;
    const uint8_t *current_ = nullptr;
    const uint8_t *end_ = nullptr;
};

// A growable heap buffer. Once an allocation fails the stream stays failed.
class WriteStream : private boost::noncopyable
{
public:
    WriteStream() = default;
    ~WriteStream();

    [[nodiscard]] bool Write(const void *data, size_t count)
    {
        // Most writes are a few bytes into reserved room: those stay inline.
        if (count != 0 && count <= kInlineWrite && capacity_ != kFailed && count <= capacity_ - length_) {
            std::memcpy(data_ + length_, data, count);
            length_ += count;
            return true;
        }
        return writeSlow(data, count);
    }
    [[nodiscard]] bool WriteVarint32(uint32_t value)
    {
        // Encoders write millions of these into reserved room: that case stays inline.
        if (capacity_ != kFailed && capacity_ - length_ >= kMaxVarintBytes) {
            uint8_t *to = data_ + length_;
            for (; value >= 0x80; value >>= 7)
                *to++ = static_cast<uint8_t>(value | 0x80);
            *to++ = static_cast<uint8_t>(value);
            length_ = static_cast<size_t>(to - data_);
            return true;
        }
        return writeVarint32Slow(value);
    }
    [[nodiscard]] bool WriteVarint32Signed(int32_t value);
    // A size that must fit in 32 bits; a larger one is a fatal assertion.
    [[nodiscard]] bool WriteSizeVarint32(size_t value);
    // Makes room for count more bytes: exactly max(length + count, 256), never shrinking.
    [[nodiscard]] bool Reserve(size_t count);
    // Moves other's bytes to the end of this stream; other is left empty.
    [[nodiscard]] bool Append(WriteStream *other);
    // Keeps only bytes [offset, offset + count), moved to the front; the room behind them stays
    // for later writes. Fails, changing nothing, when the range passes the end.
    [[nodiscard]] bool Narrow(size_t offset, size_t count);
    // Takes other's buffer as empty room, its pages already in memory, when this stream has no
    // buffer of its own (false otherwise, changing nothing); other is left empty.
    [[nodiscard]] bool Recycle(WriteStream *other);
    // Grows the length by count bytes whose content the caller writes through MutableBuffer().
    // Needs capacity reserved beforehand; fails otherwise.
    [[nodiscard]] bool Commit(size_t count);

    size_t Length() const { return length_; }
    const uint8_t *Buffer() const { return data_; }
    uint8_t *MutableBuffer() { return data_; }
    size_t Capacity() const { return failed() ? 0 : capacity_; }
    bool Failed() const { return failed(); }
    void Retire();

private:
    static constexpr size_t kFailed = ~static_cast<size_t>(0);
    static constexpr size_t kInlineWrite = 64;
    static constexpr size_t kMaxVarintBytes = 5;
    bool failed() const { return capacity_ == kFailed; }
    bool grow(size_t needed, bool exact);
    bool writeSlow(const void *data, size_t count);
    bool writeVarint32Slow(uint32_t value);
    void fail();

    uint8_t *data_ = nullptr;
    size_t length_ = 0;
    size_t capacity_ = 0;
};

constexpr uint32_t kStreamSetVersion = 20090218;
constexpr size_t kMaxStreams = 10;

class WriteStreamSet : private boost::noncopyable
{
public:
    explicit WriteStreamSet(size_t count = kMaxStreams);

    WriteStream *stream(size_t index);
    size_t count() const { return count_; }
    // Serialises the set as an image onto the end of target, freeing each stream as it goes.
    [[nodiscard]] bool CopyTo(WriteStream *target);
    // Writes only the image's header: the streams' bodies follow it in order.
    [[nodiscard]] bool CopyHeaderTo(WriteStream *target);
    // Nests a whole set inside this one: lengths on stream 0, bodies on streams 0..count-1.
    [[nodiscard]] bool WriteSet(WriteStreamSet *inner);

private:
    WriteStream streams_[kMaxStreams];
    size_t count_;
};

class ReadStreamSet
{
public:
    ReadStreamSet();

    // Parses an image; the set borrows the bytes.
    [[nodiscard]] bool Init(const uint8_t *data, size_t length);
    [[nodiscard]] bool ReadSet(ReadStreamSet *inner);
    ReadStream *stream(size_t index);
    size_t count() const { return count_; }
    bool Empty() const;

private:
    ReadStream streams_[kMaxStreams];
    size_t count_;
};

} // namespace mvpatch
