#pragma once

#include "base/error.hpp"
#include "net/client_settings.hpp"
#include "net/http.hpp"
#include "update/progress.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace qv::update {

inline constexpr const char* k_downloader_target = "quorvane_patcher::patcher::downloader";

// Where a download reports its progress (the run's fraction and speed text), and the run's
// totals so far.
struct DownloadProgress {
    UpdateProgress* progress = nullptr;
    std::uint64_t bytes_before = 0; // finished in the run before this download
    std::uint64_t total_bytes = 0;
    std::chrono::steady_clock::time_point run_start;
};

// How long a broken transfer waits before each new attempt within one download.
inline constexpr std::chrono::milliseconds k_retry_delays[] = {
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)};

struct DownloadOutcome {
    bool resumed = false; // part of the file was kept from an earlier attempt or run
};

// Streams `url` into `destination` and flushes it to the disk. A part of the file kept there by
// an earlier attempt or run (shorter than `announced_size`) is continued with a Range request:
// a 206 answer is appended, a 200 starts over, a 416 discards the part and starts over once. A
// transfer that breaks on the way (connection, time-out, a cut body) is tried again after each of
// `retry_delays`, each logged at warn; what arrived is kept. A body that grows past
// `announced_size` bytes (the manifest's size) is cut off at once with an error, so a server
// cannot fill the disk; nothing is written for an error answer. A download that would not fit in
// the folder's free space is refused before the first request. Progress and speed are updated
// per chunk without ever waiting for the lock.
Result<DownloadOutcome>
download_file(const net::HttpClient& client, const std::string& url,
              const std::filesystem::path& destination, std::uint64_t announced_size,
              const DownloadProgress& progress,
              const net::ClientOptions& options = net::download_client_options(),
              std::span<const std::chrono::milliseconds> retry_delays = k_retry_delays);

} // namespace qv::update
