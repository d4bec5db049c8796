// Defines the engine's byte primitives: read cursors, growable buffers, varints and stream sets.
#include "streams.h"

#include "log.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace mvpatch {

namespace {

// The smallest capacity a buffer gets, both when doubling starts from nothing and when Reserve
// asks for less.
constexpr size_t kMinimumCapacity = 256;
// Five groups of seven bits cover the 32 bits of a value.
constexpr size_t kMaxVarint32Bytes = 5;

} // namespace

// ---- ReadStream ----

void ReadStream::Init(const uint8_t *data, size_t length)
{
    start_ = current_ = data;
    end_ = data + length;
}

void ReadStream::Init(const WriteStream &stream)
{
    // The cursor points into the stream's buffer, so it stays good only while that buffer is
    // neither regrown nor freed.
    Init(stream.Buffer(), stream.Length());
}

bool ReadStream::Read(void *dest, size_t count)
{
    if (count > Remaining())
        return false;
    // memcpy with a null pointer is undefined even for zero bytes, and a default cursor holds
    // null.
    if (count != 0)
        std::memcpy(dest, current_, count);
    current_ += count;
    return true;
}

bool ReadStream::Skip(size_t count)
{
    if (count > Remaining())
        return false;
    current_ += count;
    return true;
}

const uint8_t *ReadStream::Take(size_t count)
{
    // An empty default region has no address; zero bytes of it still have to be a success.
    static const uint8_t kNothing = 0;
    if (count > Remaining())
        return nullptr;
    const uint8_t *taken = current_ ? current_ : &kNothing;
    current_ += count;
    return taken;
}

bool ReadStream::View(uint64_t offset, uint64_t size, ReadStream *view) const
{
    // The offset counts from the start of the region, not from the cursor, and this cursor does
    // not move.
    if (!RangeFits(offset, size, Length()))
        return false;
    view->Init(start_ + offset, static_cast<size_t>(size));
    return true;
}

// Takes seven bits per byte, lowest group first, until a byte without the top bit: 0xAC 0x02 gives
// 0x2C | 2 << 7 = 300. The cursor moves only on success, since p is a local copy.
bool ReadStream::readVarint32Slow(uint32_t *out)
{
    uint32_t value = 0;
    const uint8_t *p = current_;
    for (size_t i = 0; i < kMaxVarint32Bytes; ++i) {
        if (p == end_)
            return false;
        const uint8_t byte = *p++;
        // The fifth byte is shifted in 32-bit arithmetic: its upper bits fall off.
        value |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) {
            *out = value;
            current_ = p;
            return true;
        }
    }
    // Five bytes that all have the top bit set fail here.
    return false;
}

bool ReadStream::ReadVarint32Signed(int32_t *out)
{
    uint32_t zigzag;
    // Zigzag: even numbers are the non-negative values and odd ones the negative; 3 gives 1 ^
    // 0xFFFFFFFF, which is -2.
    if (!ReadVarint32(&zigzag))
        return false;
    *out = static_cast<int32_t>((zigzag >> 1) ^ (0u - (zigzag & 1u)));
    return true;
}

// ---- WriteStream ----

WriteStream::~WriteStream()
{
    Retire();
}

// Leaves the stream empty and still usable, whereas fail marks it failed.
void WriteStream::Retire()
{
    std::free(data_);
    data_ = nullptr;
    length_ = 0;
    capacity_ = 0;
}

void WriteStream::fail()
{
    std::free(data_);
    data_ = nullptr;
    length_ = 0;
    // grow never assigns this capacity, since it stops one below the all-ones value, so writes,
    // reserves and commits are refused from here on.
    capacity_ = kFailed;
}

bool WriteStream::grow(size_t needed, bool exact)
{
    size_t capacity;
    if (exact) {
        // Exact growth, used by Reserve, takes just what is asked: length 100 and Reserve(300)
        // give a capacity of 400.
        capacity = needed < kMinimumCapacity ? kMinimumCapacity : needed;
    } else {
        // Doubling starts at the present capacity: 256 needing 700 goes to 512 and then to 1024.
        capacity = capacity_ == 0 ? kMinimumCapacity : capacity_;
        while (capacity < needed) {
            if (capacity > std::numeric_limits<size_t>::max() / 2) {
                capacity = std::numeric_limits<size_t>::max() - 1; // the all-ones value marks failure
                break;
            }
            capacity *= 2;
        }
    }
    // realloc moves large buffers by remapping their pages: no copy, and no fresh pages to fault in.
    uint8_t *fresh = static_cast<uint8_t *>(std::realloc(data_, capacity));
    // realloc keeps the old block when it fails, so fail frees that block and the stream's bytes
    // are lost.
    if (!fresh) {
        fail();
        return false;
    }
    data_ = fresh;
    capacity_ = capacity;
    return true;
}

bool WriteStream::writeSlow(const void *data, size_t count)
{
    if (failed())
        return false;
    if (count == 0)
        return true;
    // Keeps length_ + count from wrapping; this refusal does not mark the stream failed.
    if (count > std::numeric_limits<size_t>::max() - 1 - length_)
        return false;
    const size_t needed = length_ + count;
    if (needed > capacity_ && !grow(needed, false))
        return false;
    std::memcpy(data_ + length_, data, count);
    length_ = needed;
    return true;
}

bool WriteStream::writeVarint32Slow(uint32_t value)
{
    uint8_t bytes[kMaxVarint32Bytes];
    size_t count = 0;
    while (value >= 0x80) {
        bytes[count++] = static_cast<uint8_t>(value | 0x80);
        value >>= 7;
    }
    bytes[count++] = static_cast<uint8_t>(value);
    return Write(bytes, count);
}

bool WriteStream::WriteVarint32Signed(int32_t value)
{
    const uint32_t u = static_cast<uint32_t>(value);
    // The inverse of ReadVarint32Signed: -2 becomes ~0xFFFFFFFC, which is 3, and 1 becomes 2.
    return WriteVarint32(value >= 0 ? u << 1 : ~(u << 1));
}

bool WriteStream::WriteSizeVarint32(size_t value)
{
    const uint32_t narrowed_value = static_cast<uint32_t>(value);
    // A size over 32 bits is reported to LogAssertionFailure before the write.
    if (value != narrowed_value)
        LogAssertionFailure("value == narrowed_value", "../../../../deps/mvpatch/src/lib/streams", 209);
    return WriteVarint32(narrowed_value);
}

bool WriteStream::Reserve(size_t count)
{
    if (failed())
        return false;
    if (count > std::numeric_limits<size_t>::max() - 1 - length_)
        return false;
    const size_t needed = length_ + count;
    // A stream with no buffer gets one even for Reserve(0), so MutableBuffer is not null
    // afterwards.
    if (needed <= capacity_ && capacity_ != 0)
        return true;
    return grow(needed, true);
}

bool WriteStream::Narrow(size_t offset, size_t count)
{
    // Keeps bytes [offset, offset + count) at the front, in place and with the capacity unchanged:
    // length 10 and Narrow(4, 3) leave the former bytes 4 to 6, so the length becomes 3. The
    // ranges can overlap, hence memmove.
    if (failed() || !RangeFits(offset, count, length_))
        return false;
    if (count != 0 && offset != 0)
        std::memmove(data_, data_ + offset, count);
    length_ = count;
    return true;
}

bool WriteStream::Recycle(WriteStream *other)
{
    // Only a stream with no length and no capacity can take another's buffer; the other's bytes
    // are dropped and only its memory is reused.
    if (length_ != 0 || capacity_ != 0 || other->failed())
        return false;
    data_ = other->data_;
    capacity_ = other->capacity_;
    other->data_ = nullptr;
    other->length_ = other->capacity_ = 0;
    return true;
}

bool WriteStream::Commit(size_t count)
{
    // Counts bytes written straight into the room after Reserve; they must fit it, so capacity 400
    // and length 100 allow up to 300.
    if (failed() || count > capacity_ - length_)
        return false;
    length_ += count;
    return true;
}

bool WriteStream::Append(WriteStream *other)
{
    // Into an empty stream the buffer itself changes hands instead of its bytes.
    if (length_ == 0 && !failed() && !other->failed()) {
        // Only an empty buffer is freed here, so no bytes are lost; the other stream is left empty
        // but usable.
        std::free(data_);
        data_ = other->data_;
        length_ = other->length_;
        capacity_ = other->capacity_;
        other->data_ = nullptr;
        other->length_ = other->capacity_ = 0;
        return true;
    }
    // Otherwise the bytes are copied and the other stream's buffer is freed; when the copy fails,
    // the other stream keeps its bytes.
    if (!Write(other->data_, other->length_))
        return false;
    other->Retire();
    return true;
}

// ---- Stream sets ----

WriteStreamSet::WriteStreamSet(size_t count) : count_(count)
{
    if (count_ > kMaxStreams)
        LogAssertionFailure("count <= kMaxStreams", "../../../../deps/mvpatch/src/lib/streams", __LINE__);
}

WriteStream *WriteStreamSet::stream(size_t index)
{
    if (index >= count_)
        LogAssertionFailure("index < count_", "../../../../deps/mvpatch/src/lib/streams", __LINE__);
    return &streams_[index];
}

// The header is the set version, the stream count and then each stream's length, all varints, in
// the order ReadStreamSet::Init reads them.
bool WriteStreamSet::CopyHeaderTo(WriteStream *target)
{
    if (!target->WriteVarint32(kStreamSetVersion) || !target->WriteSizeVarint32(count_))
        return false;
    for (size_t i = 0; i < count_; ++i) {
        if (!target->WriteSizeVarint32(streams_[i].Length()))
            return false;
    }
    return true;
}

bool WriteStreamSet::CopyTo(WriteStream *target)
{
    if (!CopyHeaderTo(target))
        return false;
    size_t total = 0;
    for (size_t i = 0; i < count_; ++i)
        total += streams_[i].Length();
    // One reservation covers every body. Since the header has made the target non-empty, each
    // Append copies and then frees its stream, so the set's streams end up empty.
    if (!target->Reserve(total))
        return false;
    for (size_t i = 0; i < count_; ++i) {
        if (!target->Append(&streams_[i]))
            return false;
    }
    return true;
}

bool WriteStreamSet::WriteSet(WriteStreamSet *inner)
{
    // Trailing empty inner streams are left out: lengths 5, 0, 3, 0 give a count of 3.
    size_t count = 0;
    for (size_t i = 0; i < inner->count_; ++i) {
        if (inner->streams_[i].Length() != 0)
            count = i + 1;
    }
    if (count > count_)
        return false;
    // The nested header goes into stream 0 ahead of inner stream 0's body, which is the order
    // ReadSet expects.
    if (!streams_[0].WriteSizeVarint32(count))
        return false;
    for (size_t i = 0; i < count; ++i) {
        if (!streams_[0].WriteSizeVarint32(inner->streams_[i].Length()))
            return false;
    }
    for (size_t i = 0; i < count; ++i) {
        if (!streams_[i].Append(&inner->streams_[i]))
            return false;
    }
    return true;
}

ReadStreamSet::ReadStreamSet() : count_(kMaxStreams) {}

ReadStream *ReadStreamSet::stream(size_t index)
{
    if (index >= count_)
        LogAssertionFailure("index < count_", "../../../../deps/mvpatch/src/lib/streams", __LINE__);
    return &streams_[index];
}

bool ReadStreamSet::Init(const uint8_t *data, size_t length)
{
    // Until the whole image checks out the set has no usable streams.
    count_ = 0;
    for (ReadStream &s : streams_)
        s = ReadStream();

    ReadStream image(data, length);
    uint32_t version, count;
    if (!image.ReadVarint32(&version) || version != kStreamSetVersion)
        return false;
    if (!image.ReadVarint32(&count) || count > kMaxStreams)
        return false;
    uint32_t lengths[kMaxStreams];
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (!image.ReadVarint32(&lengths[i]))
            return false;
        total += lengths[i];
    }
    // The lengths must account for exactly the bytes after the header. The 64-bit total of at most
    // kMaxStreams 32-bit lengths cannot overflow.
    if (total != image.Remaining())
        return false;

    const uint8_t *body = image.Current();
    for (uint32_t i = 0; i < count; ++i) {
        // The streams point into data, which must outlive them.
        streams_[i].Init(body, lengths[i]);
        body += lengths[i];
    }
    count_ = count;
    return true;
}

bool ReadStreamSet::ReadSet(ReadStreamSet *inner)
{
    if (count_ == 0)
        return false;
    ReadStream header = streams_[0];
    uint32_t count;
    // The nested set cannot name more streams than this set has in use.
    if (!header.ReadVarint32(&count) || count > kMaxStreams || count > count_)
        return false;
    uint32_t lengths[kMaxStreams];
    for (uint32_t i = 0; i < count; ++i) {
        if (!header.ReadVarint32(&lengths[i]))
            return false;
    }
    // Stream 0's bodies follow its header. Work on copies so a failure leaves every stream unmoved.
    ReadStream outer[kMaxStreams];
    ReadStream taken[kMaxStreams];
    for (uint32_t i = 0; i < count; ++i) {
        outer[i] = i == 0 ? header : streams_[i];
        // This fails when stream i holds fewer bytes than the length listed for it.
        const uint8_t *body = outer[i].Take(lengths[i]);
        if (!body)
            return false;
        taken[i].Init(body, lengths[i]);
    }

    // Needed when count is 0: the loop below does not run then, yet stream 0 must still move past
    // the count.
    streams_[0] = header;
    for (uint32_t i = 0; i < count; ++i)
        streams_[i] = outer[i];
    // The inner set offers every stream, and those past count stay empty.
    inner->count_ = kMaxStreams;
    for (size_t i = 0; i < kMaxStreams; ++i)
        inner->streams_[i] = taken[i];
    return true;
}

// After a failed Init the set has no usable streams, so it counts as empty.
bool ReadStreamSet::Empty() const
{
    for (size_t i = 0; i < count_; ++i) {
        if (!streams_[i].Empty())
            return false;
    }
    return true;
}

} // namespace mvpatch
