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
    if (limit_ - consumed_ < count)
        return false;
    while (count > 0) {
        if (left_ > 0) {
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(count, left_));
            if (!target->Write(at_, piece))
                return false;
            at_ += piece;
            left_ -= piece;
            consumed_ += piece;
            count -= piece;
            continue;
        }
        // The rest goes straight to the target's room, which grows (doubling) only with what
        // arrives, never with what count claims.
        const size_t room =
            static_cast<size_t>(std::min<uint64_t>({count, std::max(kMinimumRoom, target->Length()), piece_}));
        size_t got;
        if (!target->Reserve(room) || !source_->ReadInto(target->MutableBuffer() + target->Length(), room, &got) ||
            !target->Commit(got))
            return false;
        consumed_ += got;
        count -= got;
    }
    return true;
}

} // namespace mvpatch
