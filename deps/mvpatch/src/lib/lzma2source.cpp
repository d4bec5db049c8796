// Defines Lzma2Source, the content of an LZMA2 block decoded piece by piece as it is read.
#include "lzma2source.h"

#include "log.h"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>

namespace mvpatch {

namespace {

constexpr uint32_t kMinimumDictionary = 4096;
// A declared size beyond what LZMA2 can expand the remaining bytes to is a lie: refuse it before
// a decoder is set up for it.
constexpr uint64_t kMaxExpansion = 16384;
constexpr uint64_t kExpansionSlack = 64 * 1024;

} // namespace

struct Lzma2Source::Decoder {
    lzma_stream stream = LZMA_STREAM_INIT;
    ~Decoder() { lzma_end(&stream); }
};

Lzma2Source::Lzma2Source(const ReadStream &block, size_t piece) : block_(block), piece_(std::max<size_t>(piece, 1)) {}

Lzma2Source::~Lzma2Source() = default;

bool Lzma2Source::Open()
{
    ReadStream cursor = block_;
    uint8_t properties;
    if (!cursor.Read(&properties, 1)) {
        Log("Error read LZMA2 properties", LogLevel_ERROR);
        return fault(-1);
    }
    if (!cursor.ReadVarint32(&size_)) {
        Log("Error read LZMA2 unpack size", LogLevel_ERROR);
        return fault(-1);
    }
    if (size_ > kExpansionSlack && (size_ - kExpansionSlack - 1) / kMaxExpansion >= cursor.Remaining())
        return fault(LZMA_DATA_ERROR);

    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    const lzma_ret decoded = lzma_properties_decode(&filters[0], nullptr, &properties, 1);
    if (decoded != LZMA_OK)
        return fault(decoded);
    // No window beyond the content is ever needed, whatever the properties byte claims.
    auto *options = static_cast<lzma_options_lzma *>(filters[0].options);
    options->dict_size = std::min(options->dict_size, std::max(size_, kMinimumDictionary));
    decoder_.reset(new (std::nothrow) Decoder);
    buffer_.reset(new (std::nothrow) uint8_t[piece_]);
    const lzma_ret started = decoder_ && buffer_ ? lzma_raw_decoder(&decoder_->stream, filters) : LZMA_MEM_ERROR;
    std::free(options);
    if (started != LZMA_OK)
        return fault(started);
    decoder_->stream.next_in = cursor.Current();
    decoder_->stream.avail_in = cursor.Remaining();
    return true;
}

bool Lzma2Source::fault(int code)
{
    if (code >= 0)
        Log("Error uncompressing data " + std::to_string(code), LogLevel_ERROR);
    failed_ = true;
    *family_ = true;
    left_ = 0;
    return false;
}

size_t Lzma2Source::decode(uint8_t *dest, size_t room)
{
    while (!failed_ && !ended_ && decoder_) {
        lzma_stream &stream = decoder_->stream;
        stream.next_out = dest;
        stream.avail_out = room;
        const lzma_ret result = lzma_code(&stream, LZMA_FINISH);
        const size_t got = room - stream.avail_out;
        produced_ += got;
        if (produced_ > size_ || (result == LZMA_STREAM_END && produced_ != size_)) {
            fault(LZMA_DATA_ERROR);
            return 0;
        }
        if (result != LZMA_OK && result != LZMA_STREAM_END) {
            fault(result);
            return 0;
        }
        ended_ = result == LZMA_STREAM_END;
        if (got > 0)
            return got;
    }
    return 0;
}

bool Lzma2Source::fill()
{
    // One byte of room beyond the declared size lets the decoder reveal excess data.
    left_ = decode(buffer_.get(), static_cast<size_t>(std::min<uint64_t>(piece_, uint64_t(size_) - produced_ + 1)));
    at_ = buffer_.get();
    return left_ > 0;
}

bool Lzma2Source::Next(size_t max, const uint8_t **data, size_t *count)
{
    *count = 0;
    if (left_ == 0 && !fill())
        return false;
    *count = std::min(max, left_);
    *data = at_;
    at_ += *count;
    left_ -= *count;
    position_ += *count;
    return true;
}

bool Lzma2Source::ReadInto(uint8_t *dest, size_t max, size_t *count)
{
    // Past the piece in hand, the decoder writes straight to dest, up to the declared end; what
    // lies beyond it is left to fill() to find.
    const uint64_t declaredLeft = uint64_t(size_) - produced_;
    if (left_ > 0 || declaredLeft == 0)
        return ByteSource::ReadInto(dest, max, count);
    *count = decode(dest, static_cast<size_t>(std::min<uint64_t>(max, declaredLeft)));
    position_ += *count;
    return *count > 0;
}

std::unique_ptr<ByteSource> Lzma2Source::Fork() const
{
    if (failed_)
        return nullptr;
    std::unique_ptr<Lzma2Source> fork(new (std::nothrow) Lzma2Source(block_, piece_));
    if (!fork)
        return nullptr;
    fork->family_ = family_;
    if (!fork->Open() || !fork->Skip(position_))
        return nullptr;
    return fork;
}

} // namespace mvpatch
