// Defines ComparingSink, which checks output against the bytes it should be instead of keeping it.
#include "comparingsink.h"

#include "crc.h"
#include "log.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace mvpatch {

namespace {

// Scratch buffer size: each Room grant is capped at this, e.g. wanted 3 MiB yields *granted of 1
// MiB.
constexpr size_t kRoom = 1 << 20;

} // namespace

ComparingSink::ComparingSink(const uint8_t *expected, size_t length)
    : expected_(expected), length_(length), crc_(CalculateCrc(nullptr, 0))
{
}

uint8_t *ComparingSink::Room(size_t wanted, size_t *granted)
{
    if (failed_)
        return nullptr;
    // Allocated on first use and reused for every piece; nothrow turns a failed allocation into a
    // failed sink instead of an exception.
    if (!room_) {
        room_.reset(new (std::nothrow) uint8_t[kRoom]);
        if (!room_) {
            Log("Could not allocate " + std::to_string(kRoom) + " bytes to compare output in", LogLevel_ERROR);
            failed_ = true;
            return nullptr;
        }
    }
    *granted = std::min(wanted, kRoom);
    return room_.get();
}

bool ComparingSink::Commit(size_t count)
{
    // A commit before any Room, or larger than the buffer, is refused without failing the sink.
    if (failed_ || !room_ || count > kRoom)
        return false;
    // compared_ never exceeds length_, so this subtraction cannot wrap; e.g. length 10, compared
    // 8, count 3 fails since 3 > 2.
    if (count > length_ - compared_) {
        Log("output goes on past the expected " + std::to_string(length_) + " bytes", LogLevel_ERROR);
        failed_ = true;
        return false;
    }
    if (std::memcmp(room_.get(), expected_ + compared_, count) != 0) {
        // The offset logged is absolute: compared_ plus the first differing index within this
        // piece.
        const size_t at =
            size_t(std::mismatch(room_.get(), room_.get() + count, expected_ + compared_).first - room_.get());
        Log("output differs from the expected bytes at offset " + std::to_string(compared_ + at), LogLevel_ERROR);
        failed_ = true;
        return false;
    }
    // Only matched bytes reach the CRC and the hook, e.g. a first 4096-byte commit calls hook_(0,
    // 4096).
    crc_ = UpdateCrc(crc_, room_.get(), count);
    const size_t before = compared_;
    compared_ += count;
    if (hook_)
        hook_(before, compared_);
    return true;
}

} // namespace mvpatch
