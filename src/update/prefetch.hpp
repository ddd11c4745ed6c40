#pragma once

#include "base/error.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::update {

// One file a run downloads, checked for its size and hash before use.
struct DownloadJob {
    std::vector<std::string> urls; // the manifest's, then its mirrors'
    std::filesystem::path destination;
    std::string hash;
    std::uint64_t size = 0;
    // The entry of the run it is for, by its place in the run: after a failed download, no
    // download for a later entry starts.
    std::size_t entry = 0;
};

// How far downloads run ahead of the file in use: at most this many files, and at most this many
// bytes (a file larger than that still starts once it is the next one needed).
inline constexpr std::size_t k_files_ahead = 4;
inline constexpr std::uint64_t k_bytes_ahead = 256ull * 1024 * 1024;
// Files up to this size download side by side, on up to k_download_connections connections; a
// larger one downloads alone, so that it has the line to itself.
inline constexpr std::uint64_t k_side_by_side_size = 4ull * 1024 * 1024;
inline constexpr std::size_t k_download_connections = 4;

// Downloads a run's files in the order the run uses them, ahead of their use, while the run
// applies the ones before.
class Prefetcher {
public:
    // Downloads and checks one file: true when it is complete and matches, false when it does
    // not match. `stop` is set once the run needs no more downloads.
    using Fetch =
        std::function<Result<bool>(const DownloadJob& job, const std::atomic<bool>& stop)>;

    Prefetcher(std::vector<DownloadJob> jobs, Fetch fetch);
    // Stops: no download starts any more, those running are told to stop and waited for.
    ~Prefetcher();
    Prefetcher(const Prefetcher&) = delete;
    Prefetcher& operator=(const Prefetcher&) = delete;

    // Waits for the download of job `index` and gives its outcome (once); from then on it no
    // longer counts toward what runs ahead. The jobs are taken in order; a job taken past others
    // not taken yet makes them no longer count either (the run needs it now; their outcomes are
    // kept for when it takes them). After a download that failed or did not match, no job for a
    // later entry starts: one of those not started gives an error saying so.
    Result<bool> take(std::size_t index);

private:
    void work();
    // With the lock held:
    bool may_start(std::size_t index) const;
    bool will_start(std::size_t index) const;
    void skip_jobs_not_to_start();
    void stop_counting(std::size_t index);

    std::vector<DownloadJob> m_jobs;
    Fetch m_fetch;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::optional<Result<bool>>> m_outcomes;
    std::size_t m_next = 0;  // the next job to start
    std::size_t m_taken = 0; // jobs handed to the run
    std::size_t m_running = 0;
    bool m_running_alone = false;    // a large file is downloading
    std::uint64_t m_bytes_ahead = 0; // of the jobs started and not yet taken
    std::vector<bool> m_counted;     // per job: counted in m_bytes_ahead
    std::vector<bool> m_started;
    // The first entry whose download failed: those of later entries do not start.
    std::size_t m_failed_entry = SIZE_MAX;
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_workers; // last: joined before the rest goes
};

} // namespace qv::update
