// Defines whole-file input by memory mapping and whole-file output.
#include "files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mvpatch {

MappedInputFile::MappedInputFile(const std::string &path, size_t readBelow)
{
    // O_NONBLOCK: opening a FIFO without a writer would otherwise wait forever.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0)
        return;
    struct stat status;
    if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode))
        return;
    regular_ = true;
    if (status.st_size <= 0)
        return;
    const size_t length = static_cast<size_t>(status.st_size);
    if (length < readBelow) {
        read_ = static_cast<uint8_t *>(std::malloc(length));
        size_t got = 0;
        while (read_ && got < length) {
            const ssize_t n = ::read(fd_, read_ + got, length - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        // A file that shrank while it was read is not what fstat described.
        if (got != length) {
            std::free(read_);
            read_ = nullptr;
            return;
        }
        data_ = read_;
        length_ = length;
        return;
    }
    void *map = ::mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_SHARED, fd_, 0);
    if (map == MAP_FAILED)
        return;
    data_ = static_cast<const uint8_t *>(map);
    length_ = static_cast<size_t>(status.st_size);
}

MappedInputFile::~MappedInputFile()
{
    if (read_)
        std::free(read_);
    else if (data_)
        ::munmap(const_cast<uint8_t *>(data_), length_);
    if (fd_ >= 0)
        ::close(fd_);
}

void DropMappedPages(const uint8_t *data, size_t length)
{
    static const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
    const uintptr_t begin = reinterpret_cast<uintptr_t>(data) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + length + page - 1) & ~(page - 1);
    ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_DONTNEED);
}

void MappedInputFile::DropPages(const uint8_t *data, size_t length) const
{
    const uintptr_t start = reinterpret_cast<uintptr_t>(data_);
    const uintptr_t given = reinterpret_cast<uintptr_t>(data);
    const uintptr_t from = std::max(given, start);
    const uintptr_t to = std::min(given + std::min<uintptr_t>(length, UINTPTR_MAX - given), start + length_);
    // Only this mapping's pages; rounded outward, since it starts on a page and covers its last one whole.
    // Bytes that were read have no file behind them: dropped, they would read back as zeros.
    if (data_ && !read_ && from < to)
        DropMappedPages(reinterpret_cast<const uint8_t *>(from), to - from);
}

bool IsEmptyRegularFile(const std::string &path)
{
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 0;
}

namespace {

std::atomic<unsigned> g_replacementCounter{0};

// Hard to guess, so that nobody can plant every name we would try; uniqueness comes from O_EXCL.
unsigned long long nameSalt()
{
    static const unsigned long long salt = std::random_device()() ^ (static_cast<unsigned long long>(::getpid()) << 32);
    return salt;
}

} // namespace

ReplacementFile::ReplacementFile(const std::string &path, int mode, Durability durability)
    : path_(path), durability_(durability)
{
    if (mode == kKeepMode) {
        struct stat status;
        if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode))
            mode = static_cast<int>(status.st_mode & 0777);
    }
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        char suffix[48];
        std::snprintf(suffix, sizeof suffix, ".part-%llx-%u", nameSalt(), g_replacementCounter++);
        temporaryPath_ = path + suffix;
        // Without a mode of its own the file gets the default permissions (0666 less the umask);
        // with one it starts private and gets that mode before any byte is in it.
        fd_ = ::open(temporaryPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     mode == kKeepMode ? 0666 : 0600);
        if (fd_ < 0 && errno != EEXIST)
            return;
    }
    if (fd_ >= 0 && mode != kKeepMode && ::fchmod(fd_, static_cast<mode_t>(mode)) != 0)
        discard();
}

ReplacementFile::~ReplacementFile()
{
    discard();
}

void ReplacementFile::discard()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        ::unlink(temporaryPath_.c_str());
    }
}

bool ReplacementFile::Write(const uint8_t *data, size_t length)
{
    while (fd_ >= 0 && length > 0) {
        const ssize_t written = ::write(fd_, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
    return fd_ >= 0;
}

bool ReplacementFile::Commit(bool replace)
{
    if (fd_ < 0)
        return false;
    // The rename must not land before the bytes do, or a crash leaves an empty destination. A
    // caller that flushes a whole batch later only gets the write-back started here, so that its
    // flush finds most of the bytes on their way.
    bool synced = true;
    if (durability_ == Durability::kSynced)
        synced = ::fsync(fd_) == 0;
    else if (durability_ == Durability::kCallerSyncs)
        static_cast<void>(::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE));
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    // rename replaces a link itself, never its target; RENAME_NOREPLACE refuses any entry.
    const bool moved =
        synced && closed &&
        (replace ? ::rename(temporaryPath_.c_str(), path_.c_str())
                 : ::renameat2(AT_FDCWD, temporaryPath_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE)) == 0;
    if (!moved) {
        ::unlink(temporaryPath_.c_str());
        return false;
    }
    if (durability_ != Durability::kSynced)
        return true;
    // Make the new name itself durable; a folder that cannot be synced is no reason to fail.
    const std::string::size_type slash = path_.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
    return true;
}

size_t WriteWholeFile(const std::string &path, const uint8_t *data, size_t length, int mode)
{
    ReplacementFile output(path, mode);
    if (!output.IsOpen() || !output.Write(data, length) || !output.Commit())
        return 0;
    return length;
}

} // namespace mvpatch
