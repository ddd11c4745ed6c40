#pragma once

#include "base/error.hpp"
#include "net/client_settings.hpp"
#include "update/progress.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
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

// Streams `url` into `destination` (a new file, made once the server answered 2xx; a failed
// transfer leaves what arrived) and flushes it to the disk. A body that grows past
// `announced_size` bytes (the manifest's size) is cut off at once with an error, so a server
// cannot fill the disk. Progress and speed are updated per chunk without ever waiting for the
// lock.
Result<> download_file(const std::string& url, const std::filesystem::path& destination,
                       std::uint64_t announced_size, const DownloadProgress& progress,
                       const net::ClientOptions& options = net::download_client_options());

} // namespace qv::update
