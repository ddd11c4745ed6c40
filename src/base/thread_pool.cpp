/*
 * Starts the workers, which wait on one shared queue and take a task at a time, and on destruction
 * has them finish and joins them.
 */
#include "base/thread_pool.hpp"

#include <system_error>

namespace qv {

ThreadPool::ThreadPool(std::size_t workers) {
    try {
        for (std::size_t i = 0; i < workers; ++i)
            m_threads.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
        // Fewer workers than asked for; with none, tasks run on the caller's thread.
    }
}

ThreadPool::~ThreadPool() {
    {
        // Setting the flag under the lock keeps a worker about to wait from missing the wake-up.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread& thread : m_threads)
        thread.join();
}

void ThreadPool::run() {
    while (true) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            // Tests the queue, not m_stopping, so tasks still queued at shutdown are run first.
            if (m_queue.empty())
                return;
            task = std::move(m_queue.front());
            m_queue.pop_front();
        }
        task();
    }
}

} // namespace qv
