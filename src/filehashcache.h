// Declares FileHashCache, SHA-512 digests of files computed once each, ahead of need on all cores.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

// The caller walks its files in a fixed order and asks for each digest when its rules need it;
// prefetch() lets worker threads hash the files of that order ahead of the caller. Whoever comes
// first hashes a file, so every file is read at most once and the caller never waits for a file
// nobody has started. Results do not depend on the number of threads.
class FileHashCache
{
public:
    // threads 0: one per core.
    explicit FileHashCache(int threads = 0);
    ~FileHashCache();
    FileHashCache(const FileHashCache &) = delete;
    FileHashCache &operator=(const FileHashCache &) = delete;

    // Queues the files, in this order, for the worker threads; files already known are skipped.
    void prefetch(const QStringList &paths);
    // Lower-case hex digest of the file; false when it cannot be read (not a regular file,
    // unreadable, or changed size while it was read).
    bool digest(const QString &path, QString &hex);
    // Files hashed so far, by anyone.
    int filesHashed() const;

private:
    enum class State { Queued, Running, Done };
    struct Entry {
        State state = State::Queued;
        bool ok = false;
        QString hex;
    };

    void work();
    void hash(const QString &path);

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    QHash<QString, Entry> m_entries;
    std::deque<QString> m_queue;
    std::vector<std::thread> m_threads;
    int m_threadCount;
    int m_hashed = 0;
    bool m_stop = false;
};
