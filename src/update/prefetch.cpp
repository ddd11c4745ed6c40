/*
 * Worker threads claim jobs in list order, run the fetch with the lock released and store its
 * outcome, while take() waits for one outcome and frees that job's share of the read-ahead budget.
 * A failed or mismatched download lowers m_failed_entry, which holds back unstarted jobs and
 * releases a take() waiting for one of them.
 */
#include "update/prefetch.hpp"

#include "base/text.hpp"

#include <algorithm>

namespace qv::update {

Prefetcher::Prefetcher(std::vector<DownloadJob> jobs, Fetch fetch)
    : m_jobs(std::move(jobs)), m_fetch(std::move(fetch)), m_outcomes(m_jobs.size()),
      m_counted(m_jobs.size(), false), m_started(m_jobs.size(), false) {
    std::size_t workers = std::min(k_download_connections, m_jobs.size());
    for (std::size_t i = 0; i < workers; ++i)
        m_workers.emplace_back([this] { work(); });
}

Prefetcher::~Prefetcher() {
    {
        // Set under the lock: otherwise a worker could test its wait condition, miss the
        // notification and sleep on, and the join below would hang.
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    for (std::thread& worker : m_workers)
        worker.join();
}

bool Prefetcher::will_start(std::size_t index) const {
    return !m_stop && index < m_jobs.size() && m_jobs[index].entry < m_failed_entry;
}

void Prefetcher::skip_jobs_not_to_start() {
    while (m_next < m_jobs.size() && !m_stop && !will_start(m_next))
        ++m_next;
}

bool Prefetcher::may_start(std::size_t index) const {
    if (!will_start(index))
        return false;
    std::uint64_t size = m_jobs[index].size;
    bool needed_now = index <= m_taken;
    // While the run waits for its next job, m_taken is that job's index. With m_taken 2, jobs 3 to
    // 5 may run ahead but 6 may not, since 6 - 2 reaches 4; job 2 itself is exempt from both
    // limits.
    if (!needed_now && (index - m_taken >= k_files_ahead || m_bytes_ahead + size > k_bytes_ahead))
        return false;
    if (m_running == 0)
        return true;
    // A large job waits here until nothing runs, and m_next stays on it, so small jobs behind it
    // cannot overtake it.
    return size <= k_side_by_side_size && !m_running_alone && m_running < k_download_connections;
}

void Prefetcher::work() {
    std::unique_lock lock(m_mutex);
    while (true) {
        m_changed.wait(lock, [&] {
            skip_jobs_not_to_start();
            return !will_start(m_next) || may_start(m_next);
        });
        if (!will_start(m_next))
            return;
        std::size_t index = m_next++;
        m_started[index] = true;
        const DownloadJob& job = m_jobs[index];
        bool alone = job.size > k_side_by_side_size;
        ++m_running;
        m_running_alone = m_running_alone || alone;
        if (index >= m_taken) {
            m_counted[index] = true;
            m_bytes_ahead += job.size;
        }
        lock.unlock();
        Result<bool> outcome = m_fetch(job, m_stop);
        lock.lock();
        --m_running;
        if (alone)
            m_running_alone = false;
        if (!outcome || !*outcome)
            m_failed_entry = std::min(m_failed_entry, job.entry);
        m_outcomes[index] = std::move(outcome);
        m_changed.notify_all();
    }
}

void Prefetcher::stop_counting(std::size_t index) {
    if (m_counted[index])
        m_bytes_ahead -= m_jobs[index].size;
    m_counted[index] = false;
}

Result<bool> Prefetcher::take(std::size_t index) {
    std::unique_lock lock(m_mutex);
    for (; m_taken < index; ++m_taken)
        stop_counting(m_taken);
    m_changed.notify_all();
    m_changed.wait(lock, [&] {
        // A started job is waited for even after another failed, as its worker still stores an
        // outcome.
        return m_outcomes[index].has_value() || (!m_started[index] && !will_start(index));
    });
    if (!m_outcomes[index])
        return fail("{} was not downloaded: an earlier download of the run failed",
                    path_text(m_jobs[index].destination));
    Result<bool> outcome = std::move(*m_outcomes[index]);
    // Taking a job passed over earlier must not move this back: after take(3) it is 4, and take(1)
    // leaves it at 4.
    m_taken = std::max(m_taken, index + 1);
    stop_counting(index);
    m_changed.notify_all();
    return outcome;
}

} // namespace qv::update
