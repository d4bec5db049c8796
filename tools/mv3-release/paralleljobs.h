// Declares ParallelJobs: independent pieces of work run on a fixed number of threads.
#pragma once

#include <functional>
#include <string>
#include <vector>

class ParallelJobs
{
public:
    // Returns false with a reason; the reasons of all failed jobs are kept in job order.
    using Job = std::function<bool(std::string &error)>;

    // threads 0 means one per core; progress draws a counter on the terminal (stderr).
    ParallelJobs(unsigned threads, bool progress);

    void add(const std::string &label, Job job);
    // Runs every job (or, with stopAtFirstFailure, stops handing out new ones after a failure).
    bool run(bool stopAtFirstFailure);
    const std::vector<std::string> &errors() const { return m_errors; }
    size_t size() const { return m_jobs.size(); }

    static unsigned defaultThreads();

private:
    struct Entry {
        std::string label;
        Job job;
    };

    unsigned m_threads;
    bool m_progress;
    std::vector<Entry> m_jobs;
    std::vector<std::string> m_errors;
};
