// Defines FileSink, output written to a file in chunks through a ReplacementFile.
#include "filesink.h"

#include "crc.h"
#include "log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace mvpatch {

// The chunk size is raised to at least 1, so that Room can always offer a byte; the checksum
// starts from the value for empty input.
FileSink::FileSink(const std::string &path, size_t chunk, Durability durability)
    : path_(path), file_(path, ReplacementFile::kKeepMode, durability),
      chunk_(new (std::nothrow) uint8_t[std::max<size_t>(chunk, 1)]), size_(std::max<size_t>(chunk, 1)),
      crc_(CalculateCrc(nullptr, 0))
{
    if (!file_.IsOpen())
        Log("Could not create the new file " + path + ": " + std::strerror(errno), LogLevel_ERROR);
    else if (!chunk_)
        Log("Could not allocate " + std::to_string(size_) + " bytes to write " + path, LogLevel_ERROR);
    // A sink without a file or chunk is failed from the start: Room and Commit refuse it and
    // Finish returns false without committing.
    failed_ = !IsOpen();
}

uint8_t *FileSink::Room(size_t wanted, size_t *granted)
{
    // A full chunk is written out before any more room is given.
    if (used_ == size_ && !flush())
        return nullptr;
    if (failed_)
        return nullptr;
    *granted = std::min(wanted, size_ - used_);
    return chunk_.get() + used_;
}

bool FileSink::Commit(size_t count)
{
    // Only bytes inside the room left are accepted, and only committed bytes enter the checksum.
    if (failed_ || count > size_ - used_)
        return false;
    crc_ = UpdateCrc(crc_, chunk_.get() + used_, count);
    used_ += count;
    length_ += count;
    return true;
}

bool FileSink::flush()
{
    if (failed_)
        return false;
    if (!file_.Write(chunk_.get(), used_)) {
        Log("Could not write " + std::to_string(used_) + " bytes to " + path_ + " after " +
                std::to_string(length_ - used_) + ": " + std::strerror(errno),
            LogLevel_ERROR);
        failed_ = true;
        return false;
    }
    const uint64_t before = written_;
    written_ += used_;
    used_ = 0;
    // With the default chunk, the first flush of a full chunk reports (0, 262144).
    if (hook_)
        hook_(before, written_);
    return true;
}

bool FileSink::Finish()
{
    // An empty last chunk writes nothing.
    if (!flush())
        return false;
    if (!file_.Commit()) {
        Log("Could not put the new file in place at " + path_ + ": " + std::strerror(errno), LogLevel_ERROR);
        failed_ = true;
        return false;
    }
    return true;
}

} // namespace mvpatch
