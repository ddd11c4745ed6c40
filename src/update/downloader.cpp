#include "update/downloader.hpp"

#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"

#include <algorithm>
#include <optional>

namespace qv::update {

namespace {

// The bytes a kept partial download holds when it can be continued: a regular file (not a link)
// shorter than the announced size. Anything else is downloaded from the start, and whatever
// stands at the name is replaced.
std::uint64_t kept_bytes(const std::filesystem::path& destination, std::uint64_t announced_size) {
    std::error_code code;
    auto status = std::filesystem::symlink_status(destination, code);
    if (code || status.type() != std::filesystem::file_type::regular)
        return 0;
    auto size = std::filesystem::file_size(destination, code);
    return !code && size < announced_size ? size : 0;
}

} // namespace

void TransferTally::add(std::int64_t delta, std::uint64_t received) {
    m_on_disk.fetch_add(static_cast<std::uint64_t>(delta)); // wraps back for a negative delta
    m_received.fetch_add(received);
}

double TransferTally::fraction() const {
    if (m_total == 0)
        return 1.0; // with nothing to download in the whole run the fraction is complete
    return std::min(1.0, static_cast<double>(m_shown.load()) / static_cast<double>(m_total));
}

// The fraction counts what is on disk; the speed only what this run received.
void TransferTally::publish(bool wait) {
    std::uint64_t on_disk = m_on_disk.load();
    std::uint64_t shown = m_shown.load();
    while (on_disk > shown && !m_shown.compare_exchange_weak(shown, on_disk)) {
    }
    std::uint64_t done = std::max(on_disk, shown);
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - m_start;
    std::optional<std::string> speed;
    TransferFigures figures{done, m_total, 0};
    if (elapsed.count() > 0) {
        figures.bytes_per_second = static_cast<double>(m_received.load()) / elapsed.count();
        speed = size_text(figures.bytes_per_second, 2) + "/s" + (m_capped ? " (capped)" : "");
    }
    auto shown_fraction = static_cast<float>(fraction());
    if (wait)
        m_progress->set_transfer(shown_fraction, std::move(speed), figures);
    else
        m_progress->try_set_transfer(shown_fraction, std::move(speed), figures);
}

namespace {

// One file's download over one or more requests, each continuing what is on disk.
class Transfer {
public:
    enum class End { Complete, Broken, RangeRefused, ErrorAnswer };

    Transfer(const std::filesystem::path& destination, std::uint64_t announced_size,
             TransferTally& tally)
        : m_destination(destination), m_announced(announced_size), m_tally(tally) {}

    // The server the next requests go to; its Range behaviour is learnt afresh.
    void use(const std::string& url) {
        m_url = &url;
        m_range_ignored = false;
    }
    const std::string& url() const { return *m_url; }

    // One request. Broken: a transfer that failed on the way and is worth trying again (its
    // error in last_error()); an error: a failure no new attempt mends.
    Result<End> attempt(const net::HttpClient& client, const net::ClientOptions& options);
    const Error& last_error() const { return m_last_error; }
    long error_status() const { return m_error_status; } // of an ErrorAnswer
    bool resumed() const { return m_resumed; }
    bool compressed() const { return m_compressed; }
    // Whether the last request left more of the file on the disk than it started with.
    bool advanced() const { return m_on_disk > m_kept; }
    // Whether the server answered a request for the rest of the file with the whole of it.
    bool range_ignored() const { return m_range_ignored; }
    // Whether the last request broke for coming slower than the minimum rate.
    bool too_slow() const { return m_too_slow; }

private:
    Result<bool> start_writing(const net::ResponseHead& head);
    Result<> write(std::span<const char> chunk);
    // Tells the tally how many bytes of the file are on the disk now.
    void count_on_disk(std::uint64_t bytes, std::uint64_t received = 0);

    const std::string* m_url = nullptr;
    const std::filesystem::path& m_destination;
    std::uint64_t m_announced;
    TransferTally& m_tally;
    std::optional<platform::File> m_file;
    const net::ClientOptions* m_options = nullptr; // of the request under way
    std::uint64_t m_kept = 0;                      // on disk when this request started
    std::uint64_t m_on_disk = 0; // the file's bytes so far, as the tally counts them
    bool m_range_refused = false;
    bool m_range_ignored = false;
    bool m_resumed = false;
    bool m_compressed = false; // the file's start came compressed
    bool m_too_slow = false;
    long m_error_status = 0;
    Error m_last_error{"no transfer yet"};
};

Result<bool> Transfer::start_writing(const net::ResponseHead& head) {
    if (head.status == 416 && m_kept > 0) {
        m_range_refused = true;
        return false;
    }
    if (!net::is_success(head.status))
        return false; // nothing is written for an error answer; a kept part stays
    if (head.status == 206) {
        if (m_kept == 0)
            return fail("The server answered 206 Partial Content to a request for the whole of {}",
                        *m_url);
        auto range = net::parse_content_range(head.content_range.value_or(""));
        if (!range || range->first != m_kept || range->last + 1 != m_announced ||
            range->total != m_announced) {
            // The part is dropped, so the next attempt asks for the whole file instead of
            // meeting the same answer for ever.
            std::error_code code;
            std::filesystem::remove(m_destination, code);
            return fail("The server answered the request for bytes {}- of the {} bytes of {} with "
                        "the range \"{}\"",
                        m_kept, m_announced, *m_url, head.content_range.value_or(""));
        }
        QV_TRY_ASSIGN(m_file, platform::File::open_append(m_destination));
        count_on_disk(m_kept);
        m_resumed = true;
        QV_LOG_INFO(k_downloader_target, "Resuming {} after {} bytes", *m_url, m_kept);
    } else {
        m_range_ignored = m_range_ignored || m_kept > 0;
        m_compressed = head.content_encoding.has_value() &&
                       !equals_ignore_ascii_case(trim_blanks(*head.content_encoding), "identity");
        QV_TRY_ASSIGN(m_file, platform::File::create(m_destination)); // from the start
        count_on_disk(0);
    }
    return true;
}

Result<> Transfer::write(std::span<const char> chunk) {
    if (chunk.size() > m_announced - m_on_disk)
        return fail("The server sent more than the announced {} bytes for {}", m_announced, *m_url);
    if (auto written = m_file->write_all(std::as_bytes(chunk)); !written)
        return std::unexpected(write_failure(m_destination, written.error(), m_announced - m_kept));
    count_on_disk(m_on_disk + chunk.size(), chunk.size());
    m_tally.publish();
    return keep_to_rate_limit(*m_options, chunk.size());
}

void Transfer::count_on_disk(std::uint64_t bytes, std::uint64_t received) {
    m_tally.add(static_cast<std::int64_t>(bytes) - static_cast<std::int64_t>(m_on_disk), received);
    m_on_disk = bytes;
}

Result<Transfer::End> Transfer::attempt(const net::HttpClient& client,
                                        const net::ClientOptions& options) {
    m_kept = kept_bytes(m_destination, m_announced);
    count_on_disk(m_kept);
    m_range_refused = false;
    m_too_slow = false;
    m_file.reset();
    m_options = &options;
    net::Request request{.method = "GET", .url = *m_url, .headers = {}, .body = {}};
    if (m_kept > 0)
        request.headers.emplace_back("Range", fmt::format("bytes={}-", m_kept));
    auto status = client.send_streamed(
        request, options, [&](const net::ResponseHead& head) { return start_writing(head); },
        [&](std::span<const char> chunk) { return write(chunk); });
    if (!status) {
        const net::HttpError& error = status.error();
        if (!error.server_side())
            return std::unexpected(error.error);
        if (m_file)
            (void)m_file->sync(); // what arrived is kept for the next attempt or run
        m_last_error = error.error;
        m_too_slow = error.kind == net::HttpError::Kind::Slow;
        return End::Broken;
    }
    if (m_range_refused)
        return End::RangeRefused;
    if (!net::is_success(*status)) {
        m_error_status = *status;
        return End::ErrorAnswer;
    }
    if (!m_file) { // a success without a body
        QV_TRY_ASSIGN(m_file, platform::File::create(m_destination));
        count_on_disk(0);
    }
    if (auto synced = m_file->sync(); !synced)
        return std::unexpected(write_failure(m_destination, synced.error()));
    m_file->close();
    return End::Complete;
}

} // namespace

Result<> keep_to_rate_limit(const net::ClientOptions& options, std::uint64_t bytes) {
    if (options.rate_limit && !options.rate_limit->take(bytes, options.cancel))
        return fail("{}", net::k_cancelled_text);
    return {};
}

Result<DownloadOutcome>
download_file(const net::HttpClient& client, std::span<const std::string> sources,
              const std::filesystem::path& destination, std::uint64_t announced_size,
              TransferTally& tally, const net::ClientOptions& options,
              std::span<const std::chrono::milliseconds> retry_delays, FailedServers* failed) {
    if (sources.empty())
        return fail("No URL to download {} from", path_text(destination));
    QV_LOG_INFO(k_downloader_target, "Downloading: {} -> {}", sources[0], path_text(destination));
    if (destination.has_parent_path()) {
        std::error_code code;
        platform::create_folders(destination.parent_path(), code);
        if (code)
            return std::unexpected(platform::system_error(code));
    }
    // What is already on disk is continued, so only the rest must fit.
    QV_TRY(platform::check_free_space(destination.parent_path(),
                                      announced_size - kept_bytes(destination, announced_size)));
    Transfer transfer(destination, announced_size, tally);
    SourceRounds rounds(sources, options, retry_delays, failed);
    net::ClientOptions attempt_options;
    bool started_over = false;
    // The servers found to answer a request for the rest of the file with the whole of it: only a
    // stall ends their attempts, from the first retry on as well.
    std::vector<bool> ignores_range(sources.size(), false);
    // The content is the same on every server (the hash says so): what one brought, the next
    // continues.
    auto use_server = [&] {
        transfer.use(rounds.url());
        attempt_options = rounds.options();
        if (ignores_range[rounds.index()])
            attempt_options.total_timeout.reset();
        started_over = false;
    };
    use_server();
    while (true) {
        QV_TRY_ASSIGN(Transfer::End end, transfer.attempt(client, attempt_options));
        const std::string& url = transfer.url();
        const std::string* next = rounds.next_url();
        if (end == Transfer::End::Complete)
            return DownloadOutcome{.resumed = transfer.resumed(),
                                   .source = rounds.index(),
                                   .compressed = transfer.compressed()};
        if (end == Transfer::End::RangeRefused) {
            if (started_over)
                return fail("The server refused the range of {} twice", url);
            // The kept part does not fit the file any more: once more from the start.
            QV_LOG_WARN(k_downloader_target,
                        "The server refused to continue {}; downloading it from the start", url);
            std::error_code code;
            std::filesystem::remove(destination, code);
            started_over = true;
            continue;
        }
        if (end == Transfer::End::ErrorAnswer) {
            std::string status = net::status_text(transfer.error_status());
            FailedAttempt answered{.server_side = server_failed(transfer.error_status())};
            if (next == nullptr) {
                rounds.note(answered);
                // The player's text names the status; the log says which file it was about.
                QV_LOG_ERROR(k_downloader_target,
                             "Download of {} failed: the server answered HTTP {}", url, status);
                return fail("Failed to download file: HTTP {}", status);
            }
            QV_LOG_WARN(k_downloader_target, "{} answered HTTP {}; trying {}", url, status, *next);
            rounds.fail_over(answered);
            use_server();
            continue;
        }
        FailedAttempt broken{
            .advanced = transfer.advanced(), .too_slow = transfer.too_slow(), .server_side = true};
        if (broken.too_slow && next != nullptr) {
            // What arrived is kept; the next server continues it.
            QV_LOG_WARN(k_downloader_target, "Download of {} is too slow ({}); trying {}", url,
                        transfer.last_error(), *next);
            rounds.fail_over(broken);
            use_server();
            continue;
        }
        if (transfer.range_ignored() && !ignores_range[rounds.index()]) {
            ignores_range[rounds.index()] = true;
            if (attempt_options.total_timeout) {
                // Every attempt starts from nothing again: only a stall ends one from now on.
                QV_LOG_WARN(k_downloader_target,
                            "The server of {} does not continue downloads; the next attempts may "
                            "take as long as data keeps arriving",
                            url);
                attempt_options.total_timeout.reset();
                continue; // the limit that may have ended this attempt is gone: not counted
            }
        }
        if (broken.advanced) {
            // Data arrived: the attempt is not counted, and the next one continues at once.
            QV_LOG_WARN(k_downloader_target, "Download of {} broke ({}); continuing it", url,
                        transfer.last_error());
            continue;
        }
        if (next != nullptr) {
            QV_LOG_WARN(k_downloader_target, "Download of {} broke ({}); trying {}", url,
                        transfer.last_error(), *next);
        } else if (auto wait = rounds.next_wait()) {
            QV_LOG_WARN(k_downloader_target,
                        "Download of {} broke ({}); trying again in {} s ({} of {})", url,
                        transfer.last_error(), std::chrono::duration<double>(*wait).count(),
                        rounds.retries() + 1, rounds.retry_limit());
        } else {
            QV_LOG_ERROR(k_downloader_target, "Download of {} failed after {} {}: {}", url,
                         rounds.retries() + 1, rounds.retries() == 0 ? "try" : "tries",
                         transfer.last_error());
        }
        switch (rounds.fail_over(broken)) {
        case SourceRounds::Step::NextServer:
        case SourceRounds::Step::NextRound:
            use_server();
            continue;
        case SourceRounds::Step::Exhausted:
            return std::unexpected(transfer.last_error());
        case SourceRounds::Step::Cancelled:
            return fail("{}", net::k_cancelled_text);
        }
    }
}

Result<DownloadOutcome> download_file(const net::HttpClient& client, const std::string& url,
                                      const std::filesystem::path& destination,
                                      std::uint64_t announced_size, TransferTally& tally,
                                      const net::ClientOptions& options,
                                      std::span<const std::chrono::milliseconds> retry_delays) {
    return download_file(client, std::span(&url, 1), destination, announced_size, tally, options,
                         retry_delays);
}

} // namespace qv::update
