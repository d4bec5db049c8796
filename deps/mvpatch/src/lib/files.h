// Declares whole-file input by memory mapping and whole-file output.
#pragma once

#include <boost/noncopyable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

namespace mvpatch {

// Maps a file read-only. A missing, unreadable, empty or non-regular file (a FIFO, a device, a
// folder) leaves it unmapped; opening never blocks.
class MappedInputFile : private boost::noncopyable
{
public:
    // A file shorter than readBelow is read into memory of its own instead: its unmap would flush
    // every core's TLB, which costs more than reading a small file. Its pages are never dropped.
    explicit MappedInputFile(const std::string &path, size_t readBelow = 0);
    ~MappedInputFile();

    bool IsMapped() const { return data_ != nullptr; }
    // True for a regular file, also an empty one that could not be mapped.
    bool IsRegularFile() const { return regular_; }
    const uint8_t *data() const { return data_; }
    size_t length() const { return length_; }
    // Drops the pages holding [data, data + length) that lie in this mapping from the process's
    // memory; reading them again brings them back from the file. Ranges elsewhere are ignored.
    void DropPages(const uint8_t *data, size_t length) const;

private:
    int fd_ = -1;
    const uint8_t *data_ = nullptr;
    size_t length_ = 0;
    bool regular_ = false;
    uint8_t *read_ = nullptr; // the bytes, when read instead of mapped
};

// Below this, the release builder and the container packer (without preprocessing) read their
// inputs instead of mapping them.
constexpr size_t kReadInputsBelow = 256 << 10;

// Drops pages of a file mapping that are not needed for a while, so that a long input costs no
// resident memory beyond the part at work; they come back from the file when read again. Only
// for bytes of a read-only file mapping: pages of other memory would read back as zeros.
void DropMappedPages(const uint8_t *data, size_t length);
// Inputs shorter than this keep their pages: dropping them saves little and costs a call that
// flushes every core's TLB.
constexpr size_t kDropPagesFrom = 8 << 20;

// True for an existing regular file of length 0, which MappedInputFile cannot map.
bool IsEmptyRegularFile(const std::string &path);

// How a committed file is made durable.
enum class Durability {
    // The bytes are synced before the rename and the folder after it: on its own, a crash at any
    // instant leaves the destination wholly old or wholly new.
    kSynced,
    // Write-back is only started before the rename. For a caller that stages many files under
    // names of its own and flushes them together (syncfs) before any of them takes the name it
    // is for: until that flush, a crash may leave this destination short or empty.
    kCallerSyncs,
    // Nothing is synced or started. For scratch files, and for a caller that flushes the whole
    // file system (syncfs) before any of its files takes the name it is for: a file of a few
    // kilobytes is cheaper written back with the rest than started on its own.
    kCallerFlushes,
};

// The one writer for every file that matters: the bytes go to a temporary created exclusively
// under a fresh name beside the destination (never through a link), its permissions are set
// before the first byte, and Commit() syncs it and renames it into place. A failed or abandoned
// write never touches the destination and leaves nothing behind.
class ReplacementFile : private boost::noncopyable
{
public:
    // Keeps the permissions of an existing regular destination; a new file gets the default ones.
    static constexpr int kKeepMode = -1;

    // mode: the permission bits of the result (such as 0600 for a secret), or kKeepMode.
    explicit ReplacementFile(const std::string &path, int mode = kKeepMode,
                             Durability durability = Durability::kSynced);
    ~ReplacementFile();

    bool IsOpen() const { return fd_ >= 0; }
    [[nodiscard]] bool Write(const uint8_t *data, size_t length);
    // replace false: fail when any entry of the destination's name exists, even a dangling link.
    [[nodiscard]] bool Commit(bool replace = true);

private:
    void discard();

    std::string path_;
    std::string temporaryPath_;
    int fd_ = -1;
    Durability durability_;
};

// Replaces path with the bytes through a ReplacementFile; returns the number of bytes written,
// 0 on failure.
size_t WriteWholeFile(const std::string &path, const uint8_t *data, size_t length,
                      int mode = ReplacementFile::kKeepMode);

} // namespace mvpatch
