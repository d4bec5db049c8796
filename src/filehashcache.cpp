// Defines FileHashCache: a queue shared by worker threads and the caller, one entry per file.
#include "filehashcache.h"

#include "sha512.h"

#include <QThread>

// A thread count of zero or less takes the ideal thread count, e.g. threads -3 becomes one per
// core.
FileHashCache::FileHashCache(int threads) : m_threadCount(threads > 0 ? threads : QThread::idealThreadCount())
{
    // The clamp keeps at least one worker.
    if (m_threadCount < 1)
        m_threadCount = 1;
}

FileHashCache::~FileHashCache()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Clearing the queue under the lock lets waiting workers exit. A worker already hashing
        // finishes its file and stops on its next wait.
        m_stop = true;
        m_queue.clear();
    }
    m_changed.notify_all();
    // Workers are joined before the members they lock and write are destroyed.
    for (std::thread &t : m_threads)
        t.join();
}

void FileHashCache::prefetch(const QStringList &paths)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const QString &path : paths) {
            // Known paths are skipped, including those that digest() has already claimed.
            if (m_entries.contains(path))
                continue;
            m_entries.insert(path, Entry());
            m_queue.push_back(path);
        }
        // Threads start with the first work, so a plan without installed files starts none.
        while (!m_queue.empty() && int(m_threads.size()) < m_threadCount)
            m_threads.emplace_back(&FileHashCache::work, this);
    }
    m_changed.notify_all();
}

bool FileHashCache::digest(const QString &path, QString &hex)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    auto it = m_entries.find(path);
    // An unknown or queued file is claimed by marking it Running under the lock. A worker that
    // pops it later skips it, and a file a worker is already hashing falls through to the wait.
    if (it == m_entries.end() || it->state == State::Queued) {
        // Not started: hash it here rather than wait for a worker to reach it.
        if (it == m_entries.end())
            it = m_entries.insert(path, Entry());
        it->state = State::Running;
        lock.unlock();
        hash(path);
        lock.lock();
        it = m_entries.find(path);
    }
    // After the caller's own hash the entry is already Done, so this returns at once.
    m_changed.wait(lock, [&] { return m_entries.value(path).state == State::Done; });
    const Entry &entry = m_entries[path];
    if (entry.ok)
        hex = entry.hex;
    return entry.ok;
}

int FileHashCache::filesHashed() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hashed;
}

void FileHashCache::work()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        if (m_stop)
            return;
        const QString path = m_queue.front();
        m_queue.pop_front();
        Entry &entry = m_entries[path];
        // Entries claimed by digest() stay in the queue and are dropped here.
        if (entry.state != State::Queued)
            continue; // the caller took it
        entry.state = State::Running;
        lock.unlock();
        hash(path);
        lock.lock();
    }
}

void FileHashCache::hash(const QString &path)
{
    QString hex;
    // Hashing runs without the lock. Its result is recorded under the lock, and m_hashed counts
    // failures too.
    const bool ok = Sha512::hashFile(path, hex) == Sha512::Ok;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Entry &entry = m_entries[path];
        entry.state = State::Done;
        entry.ok = ok;
        entry.hex = hex;
        ++m_hashed;
    }
    // This wakes digest() callers waiting for their file to reach Done.
    m_changed.notify_all();
}
