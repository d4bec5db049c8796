// Defines SourceReader, varints and byte runs read from a ByteSource.
#include "sourcereader.h"

#include <algorithm>
#include <limits>

namespace mvpatch {

bool SourceReader::refill()
{
    const uint64_t allowed = std::min<uint64_t>(piece_, limit_ - consumed_);
    return allowed > 0 && source_->Next(static_cast<size_t>(allowed), &at_, &left_);
}

// The bytes of one varint are gathered first, then read by the one varint parser there is.
bool SourceReader::gatherVarint(uint8_t *bytes, size_t *count)
{
    *count = 0;
    do {
        if (!ReadByte(&bytes[*count]))
            return false;
    } while ((bytes[(*count)++] & 0x80) != 0 && *count < kMaxVarintBytes);
    return true;
}

bool SourceReader::ReadVarint32(uint32_t *out)
{
    uint8_t bytes[kMaxVarintBytes];
    size_t count;
    ReadStream varint;
    return gatherVarint(bytes, &count) && (varint.Init(bytes, count), varint.ReadVarint32(out));
}

bool SourceReader::ReadVarint32Signed(int32_t *out)
{
    uint8_t bytes[kMaxVarintBytes];
    size_t count;
    ReadStream varint;
    return gatherVarint(bytes, &count) && (varint.Init(bytes, count), varint.ReadVarint32Signed(out));
}

bool SourceReader::Take(size_t max, const uint8_t **data, size_t *count)
{
    if (left_ == 0 && !refill())
        return false;
    *count = std::min(max, left_);
    *data = at_;
    at_ += *count;
    left_ -= *count;
    consumed_ += *count;
    return true;
}

bool SourceReader::CopyTo(WriteStream *target, uint64_t count)
{
    while (count > 0) {
        const uint8_t *data;
        size_t got;
        if (!Take(static_cast<size_t>(std::min<uint64_t>(count, std::numeric_limits<size_t>::max())), &data, &got) ||
            !target->Write(data, got))
            return false;
        count -= got;
    }
    return true;
}

} // namespace mvpatch
