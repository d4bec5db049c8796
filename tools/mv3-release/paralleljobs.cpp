// Defines ParallelJobs on std::thread with one shared job counter.
#include "paralleljobs.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

// A zero thread count is resolved here through defaultThreads, so m_threads is never 0.
ParallelJobs::ParallelJobs(unsigned threads, bool progress)
    : m_threads(threads == 0 ? defaultThreads() : threads), m_progress(progress)
{
}

unsigned ParallelJobs::defaultThreads()
{
    // hardware_concurrency returns 0 when the core count is unknown; the max keeps at least one
    // thread.
    return std::max(1u, std::thread::hardware_concurrency());
}

void ParallelJobs::add(const std::string &label, Job job)
{
    m_jobs.push_back(Entry{label, std::move(job)});
}

bool ParallelJobs::run(bool stopAtFirstFailure)
{
    // Each fetch-and-add hands out a distinct index, so every job runs once at most, whichever
    // thread takes it.
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    size_t done = 0;
    // One slot per job, each written only by the thread that ran that job; errors therefore come
    // out in job order, not finishing order.
    std::vector<std::string> errors(m_jobs.size());
    auto worker = [&]() {
        for (;;) {
            // Checked before taking an index, so jobs already running still finish after a
            // failure.
            if (stopAtFirstFailure && failed)
                return;
            const size_t index = next++;
            if (index >= m_jobs.size())
                return;
            std::string error;
            if (!m_jobs[index].job(error)) {
                errors[index] = error.empty() ? m_jobs[index].label + ": failed" : error;
                failed = true;
            }
            std::lock_guard<std::mutex> lock(mutex);
            ++done;
            if (m_progress)
                std::fprintf(stderr, "\r\033[K[%zu/%zu] %s", done, m_jobs.size(), m_jobs[index].label.c_str());
        }
    };
    // For example, 8 threads and 3 jobs give 3 workers; 0 jobs give 1 worker that returns at once.
    const unsigned count = static_cast<unsigned>(std::min<size_t>(m_threads, std::max<size_t>(1, m_jobs.size())));
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < count; ++i)
        threads.emplace_back(worker);
    // The calling thread is the last worker, so only count - 1 threads are started.
    worker();
    for (std::thread &thread : threads)
        thread.join();
    if (m_progress && !m_jobs.empty())
        std::fprintf(stderr, "\r\033[K");
    m_errors.clear();
    for (const std::string &error : errors) {
        if (!error.empty())
            m_errors.push_back(error);
    }
    return !failed;
}
