/*
 * Runs downloads on a few worker threads, started in job order, while a consumer collects the
 * outcomes one by one. Both sides share the counters and outcome slots under one mutex and wake
 * each other through one condition variable: a finished download delivers an outcome and frees a
 * connection, and taking an outcome moves the window on. The consumer must stop at the first
 * failure, since jobs after it may never get an outcome.
 */
#include "update/prefetch.hpp"

#include <algorithm>

namespace qv::update {

Prefetcher::Prefetcher(std::vector<DownloadJob> jobs, Fetch fetch)
    : m_jobs(std::move(jobs)), m_fetch(std::move(fetch)), m_outcomes(m_jobs.size()) {
    std::size_t workers = std::min(k_download_connections, m_jobs.size());
    for (std::size_t i = 0; i < workers; ++i)
        m_workers.emplace_back([this] { work(); });
}

Prefetcher::~Prefetcher() {
    {
        // Set under the lock, so that a worker about to sleep cannot miss the wake-up.
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    for (std::thread& worker : m_workers)
        worker.join();
}

bool Prefetcher::may_start(std::size_t index) const {
    if (index >= m_jobs.size())
        return false;
    std::uint64_t size = m_jobs[index].size;
    bool needed_now = index == m_taken;
    // With 2 jobs taken, jobs 2 to 5 are within reach and job 6 waits, because 6 - 2 is already
    // the limit of 4.
    if (!needed_now && (index - m_taken >= k_files_ahead || m_bytes_ahead + size > k_bytes_ahead))
        return false;
    if (m_running == 0)
        return true;
    // A large job waits until nothing runs, and since jobs start in order it holds back the small
    // ones behind it.
    return size <= k_side_by_side_size && !m_running_alone && m_running < k_download_connections;
}

void Prefetcher::work() {
    std::unique_lock lock(m_mutex);
    while (true) {
        m_changed.wait(lock, [&] {
            return m_stop || m_failed || m_next >= m_jobs.size() || may_start(m_next);
        });
        if (m_stop || m_failed || m_next >= m_jobs.size())
            return;
        std::size_t index = m_next++;
        const DownloadJob& job = m_jobs[index];
        bool alone = job.size > k_side_by_side_size;
        ++m_running;
        m_running_alone = m_running_alone || alone;
        m_bytes_ahead += job.size;
        // Released while downloading, so other workers and take() can go on; m_jobs never changes
        // size, so `job` stays valid.
        lock.unlock();
        Result<bool> outcome = m_fetch(job, m_stop);
        lock.lock();
        --m_running;
        if (alone)
            m_running_alone = false;
        m_failed = m_failed || !outcome || !*outcome;
        m_outcomes[index] = std::move(outcome);
        m_changed.notify_all();
    }
}

Result<bool> Prefetcher::take(std::size_t index) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_outcomes[index].has_value(); });
    Result<bool> outcome = std::move(*m_outcomes[index]);
    m_taken = std::max(m_taken, index + 1);
    m_bytes_ahead -= m_jobs[index].size;
    m_changed.notify_all();
    return outcome;
}

} // namespace qv::update
