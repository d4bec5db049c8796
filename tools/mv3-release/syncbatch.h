// Declares SyncBatch: files written under temporary names, flushed together, then renamed into place.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

// A sync per file costs a build of thousands of small entries more than making them. Instead,
// each file is written whole under a temporary name beside its target and added here; a flush
// syncs each file system that holds one once, then renames them all, then syncs their folders.
// Safe to use from several threads.
class SyncBatch
{
public:
    // A batch flushes by itself when limit files wait, so that what waits stays small.
    static constexpr size_t kDefaultLimit = 1024;
    explicit SyncBatch(size_t limit = kDefaultLimit);
    // Flushes what still waits: a build that failed half-way keeps the entries it made whole.
    ~SyncBatch();

    // A fresh name beside target for the file to be added, of a form that names target's
    // leftovers (target + ".part-...").
    static std::string temporaryFor(const std::string &target);
    // temporary holds target's whole bytes, written and closed. False with a reason when the
    // flush this started failed.
    bool add(const std::string &temporary, const std::string &target, std::string &error);
    // Every file added before the call has its target's name on disk, durably, when it returns
    // true. On failure the files that had not taken their names are removed; when the flush
    // itself failed, that is all of them.
    bool flush(std::string &error);

private:
    struct Pending {
        std::string temporary;
        std::string target;
    };
    bool flushPending(std::vector<Pending> &pending, std::string &error);

    size_t m_limit;
    std::mutex m_pendingMutex;
    std::vector<Pending> m_pending;
    // One flush at a time, so that flush() returns only after a flush started by add() ended.
    std::mutex m_flushMutex;
};
