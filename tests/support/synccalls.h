// Declares SyncCalls: the process's fsync, fdatasync and syncfs calls on a tree, counted by kind.
#pragma once

// Include in exactly one source file of a test program: it defines those three functions over
// the C library's own, so that every call of the code under test, on any thread, is seen.

#include <atomic>
#include <climits>
#include <dlfcn.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

struct SyncCalls {
    // Calls on paths below this one are counted; empty counts nothing.
    std::string below;
    std::atomic<int> files{0};       // fsync or fdatasync of a regular file
    std::atomic<int> folders{0};     // fsync or fdatasync of a folder
    std::atomic<int> fileSystems{0}; // syncfs
    // Called before a counted call is passed on; set it before the work starts, clear it after.
    std::function<void(bool fileSystem, const std::string &path)> before;

    void start(const std::string &path)
    {
        files = 0;
        folders = 0;
        fileSystems = 0;
        below = path + "/";
    }
    void stop()
    {
        below.clear();
        before = nullptr;
    }

    static SyncCalls &instance()
    {
        static SyncCalls calls;
        return calls;
    }

    void note(int fd, bool fileSystem)
    {
        char link[PATH_MAX];
        const std::string proc = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = ::readlink(proc.c_str(), link, sizeof link - 1);
        if (below.empty() || length <= 0)
            return;
        const std::string path(link, size_t(length));
        if ((path + "/").compare(0, below.size(), below) != 0)
            return;
        struct stat status;
        if (fileSystem)
            ++fileSystems;
        else if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode))
            ++folders;
        else
            ++files;
        if (before)
            before(fileSystem, path);
    }

    template <typename Call> static Call next(const char *name)
    {
        return reinterpret_cast<Call>(::dlsym(RTLD_NEXT, name));
    }
};

extern "C" int fsync(int fd)
{
    static const auto real = SyncCalls::next<int (*)(int)>("fsync");
    SyncCalls::instance().note(fd, false);
    return real(fd);
}

extern "C" int fdatasync(int fd)
{
    static const auto real = SyncCalls::next<int (*)(int)>("fdatasync");
    SyncCalls::instance().note(fd, false);
    return real(fd);
}

extern "C" int syncfs(int fd) noexcept
{
    static const auto real = SyncCalls::next<int (*)(int)>("syncfs");
    SyncCalls::instance().note(fd, true);
    return real(fd);
}
