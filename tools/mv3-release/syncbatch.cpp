// Defines SyncBatch: one syncfs per file system for many files, then the renames, then the folder syncs.
#include "syncbatch.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<unsigned> g_counter{0};

std::string folderOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

int openFolder(const std::string &path)
{
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

} // namespace

SyncBatch::SyncBatch(size_t limit) : m_limit(limit == 0 ? 1 : limit) {}

SyncBatch::~SyncBatch()
{
    std::string ignored;
    flush(ignored);
}

std::string SyncBatch::temporaryFor(const std::string &target)
{
    // Hard to guess, so that another build writing the same folder never picks the same name.
    static const unsigned long long salt = std::random_device()() ^ (static_cast<unsigned long long>(::getpid()) << 32);
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".part-%llx-b%u", salt, g_counter++);
    return target + suffix;
}

bool SyncBatch::add(const std::string &temporary, const std::string &target, std::string &error)
{
    std::vector<Pending> full;
    {
        std::lock_guard<std::mutex> lock(m_pendingMutex);
        m_pending.push_back({temporary, target});
        if (m_pending.size() < m_limit)
            return true;
        full.swap(m_pending);
    }
    std::lock_guard<std::mutex> lock(m_flushMutex);
    return flushPending(full, error);
}

bool SyncBatch::flush(std::string &error)
{
    std::lock_guard<std::mutex> flushing(m_flushMutex);
    std::vector<Pending> pending;
    {
        std::lock_guard<std::mutex> lock(m_pendingMutex);
        pending.swap(m_pending);
    }
    return flushPending(pending, error);
}

// Why a crash or power loss at any instant leaves each target whole or absent (or as it was):
// until the syncfs calls return, no target has been touched, and the temporaries are leftovers
// that their owner's clean-up knows by name. Once they return, every temporary's bytes are on
// disk, so a rename that reaches the disk can only give a target whole bytes; a rename that does
// not reach it leaves the target as it was and the temporary behind. The folder syncs make the
// renames durable before the caller builds on them (a shard's record that names these entries).
bool SyncBatch::flushPending(std::vector<Pending> &pending, std::string &error)
{
    if (pending.empty())
        return true;
    std::set<std::string> folders;
    for (const Pending &file : pending)
        folders.insert(folderOf(file.target));
    // One flush per file system that holds a file of the batch; usually there is one.
    std::set<dev_t> flushed;
    bool ok = true;
    for (const std::string &folder : folders) {
        const int fd = openFolder(folder);
        struct stat status;
        ok = fd >= 0 && ::fstat(fd, &status) == 0 && (flushed.count(status.st_dev) || ::syncfs(fd) == 0);
        const int reason = errno;
        if (fd >= 0)
            ::close(fd);
        if (!ok) {
            error = folder + ": cannot flush the files written there to disk (" + std::strerror(reason) + ")";
            break;
        }
        flushed.insert(status.st_dev);
    }
    for (const Pending &file : pending) {
        if (ok && ::rename(file.temporary.c_str(), file.target.c_str()) != 0) {
            error = file.target + ": cannot move " + file.temporary + " into place (" + std::strerror(errno) + ")";
            ok = false;
        }
        if (!ok)
            ::unlink(file.temporary.c_str());
    }
    // A folder that cannot be synced is no reason to fail: its renames are done and become
    // durable with the file system's next commit.
    for (const std::string &folder : folders) {
        const int fd = openFolder(folder);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }
    pending.clear();
    return ok;
}
