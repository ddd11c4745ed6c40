#pragma once

#include "base/error.hpp"
#include "net/client_settings.hpp"
#include "net/http.hpp"
#include "platform/files.hpp"
#include "update/progress.hpp"
#include "update/sources.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::update {

inline constexpr const char* k_downloader_target = "quorvane_patcher::patcher::downloader";

// The figures of a run's downloads, shared by the downloads running side by side: the bytes
// they hold on the disk, the bytes this run received, and the fraction and speed shown, which
// never go back (a part dropped and fetched again holds the bar until it is passed). Reports
// per chunk never wait for the lock of the shown record.
class TransferTally {
public:
    TransferTally(UpdateProgress* progress, std::uint64_t total_bytes,
                  std::chrono::steady_clock::time_point run_start, std::uint64_t done_before = 0)
        : m_progress(progress), m_total(total_bytes), m_start(run_start), m_on_disk(done_before),
          m_received(done_before) {}

    // The downloads keep to `limit` (their options' rate_limit): the speed shown says "capped".
    void show_capped(const std::shared_ptr<net::RateLimit>& limit) { m_capped = limit != nullptr; }

    // A download's bytes on the disk grew or shrank by `delta`, of which `received` arrived now.
    void add(std::int64_t delta, std::uint64_t received = 0);
    // Shows the run's fraction and speed. `wait` takes the lock even when it is busy.
    void publish(bool wait = false);
    // The run's fraction of bytes on the disk, as shown (1 for a run that downloads nothing).
    double fraction() const;
    // The bytes on the disk counted so far.
    std::uint64_t on_disk() const { return m_on_disk.load(); }

private:
    UpdateProgress* m_progress;
    std::uint64_t m_total;
    std::chrono::steady_clock::time_point m_start;
    std::atomic<std::uint64_t> m_on_disk;
    std::atomic<std::uint64_t> m_received;
    std::atomic<std::uint64_t> m_shown{0}; // the most bytes on the disk shown so far
    bool m_capped = false;
};

struct DownloadOutcome {
    bool resumed = false;   // part of the file was kept from an earlier attempt or run
    std::size_t source = 0; // the server, of those given, that completed it
    // Its bytes from the start came compressed (decoded on the way): a file that does not match
    // is worth asking for as it is.
    bool compressed = false;
};

// Streams `url` into `destination` and flushes it to the disk. A part of the file kept there by
// an earlier attempt or run (shorter than `announced_size`) is continued with a Range request:
// a 206 answer is appended, a 200 starts over, a 416 discards the part and starts over once. A
// transfer that breaks on the way (connection, time-out, a cut body) is tried again after each of
// `retry_delays`, each logged at warn; what arrived is kept. An attempt that brought more of the
// file is not counted and is continued at once, so a large file on a slow line arrives in pieces
// of the options' overall time limit; once the server has answered a Range request with the
// whole file, that limit no longer applies and only the stall limit ends an attempt. A body that
// grows past `announced_size` bytes (the manifest's size) is cut off at once with an error, so a
// server cannot fill the disk; nothing is written for an error answer. A download that would not
// fit in the folder's free space is refused before the first request. `options.cancel` ends the
// download early, and `options.rate_limit` caps the pace at which the pieces are taken in (each
// waits for its turn once written, so the server's sending slows to the cap as well). Progress
// and speed go to `tally` per chunk.
//
// With several `sources` (the manifest's URL first, then its mirrors), a server that cannot be
// reached, answers with an error, breaks off or sends slower than the minimum rate passes the
// download to the next one at once, which continues what is on the disk; a server with another
// behind it is held to the fallback limits (net::with_fallback). The retries, after their delays,
// go through the servers again. A server found not to continue downloads is remembered as such
// for the whole download. Each server that fails so is noted in `failed`, when given.
Result<DownloadOutcome>
download_file(const net::HttpClient& client, std::span<const std::string> sources,
              const std::filesystem::path& destination, std::uint64_t announced_size,
              TransferTally& tally,
              const net::ClientOptions& options = net::download_client_options(),
              std::span<const std::chrono::milliseconds> retry_delays = k_retry_delays,
              FailedServers* failed = nullptr);
Result<DownloadOutcome>
download_file(const net::HttpClient& client, const std::string& url,
              const std::filesystem::path& destination, std::uint64_t announced_size,
              TransferTally& tally,
              const net::ClientOptions& options = net::download_client_options(),
              std::span<const std::chrono::milliseconds> retry_delays = k_retry_delays);

// Waits until `bytes` that arrived fit in `options.rate_limit` (at once without one); fails when
// `options.cancel` is set meanwhile.
Result<> keep_to_rate_limit(const net::ClientOptions& options, std::uint64_t bytes);

using platform::write_failure;

} // namespace qv::update
