#include "update/sources.hpp"

#include "base/hex.hpp"

#include <algorithm>
#include <thread>

namespace qv::update {

namespace {

// The scheme, host and port of a URL, in lower case: "https://Files.example.org:8443/a" ->
// "https://files.example.org:8443".
std::string server_of(std::string_view url) {
    std::size_t scheme_end = url.find("://");
    std::size_t host_end =
        scheme_end == std::string_view::npos ? url.size() : url.find('/', scheme_end + 3);
    return ascii_lower(url.substr(0, std::min(host_end, url.size())));
}

} // namespace

std::vector<std::string> download_sources(std::span<const protocol::MirrorRule> mirrors,
                                          const std::string& url) {
    std::vector<std::string> sources{url};
    const protocol::MirrorRule* longest = nullptr;
    for (const protocol::MirrorRule& rule : mirrors) {
        if (url.starts_with(rule.prefix) &&
            (longest == nullptr || rule.prefix.size() > longest->prefix.size()))
            longest = &rule;
    }
    if (longest != nullptr) {
        for (const std::string& alternative : longest->alternatives)
            sources.push_back(alternative + url.substr(longest->prefix.size()));
    }
    return sources;
}

void FailedServers::note(std::string_view url) {
    std::lock_guard lock(m_mutex);
    m_servers.insert(server_of(url));
}

std::vector<std::string> FailedServers::ordered(std::span<const std::string> sources) const {
    std::vector<std::string> order(sources.begin(), sources.end());
    std::lock_guard lock(m_mutex);
    std::ranges::stable_partition(
        order, [&](const std::string& url) { return !m_servers.contains(server_of(url)); });
    return order;
}

net::ClientOptions source_options(const net::ClientOptions& options, std::size_t index,
                                  std::size_t count) {
    return index + 1 < count ? net::with_fallback(options) : options;
}

bool server_failed(const net::HttpError& error) {
    return error.server_side();
}

bool server_failed(long status) {
    return status >= 500;
}

const WaitClock& steady_wait_clock() {
    static const WaitClock clock{
        .now = [] { return std::chrono::steady_clock::now(); },
        .sleep =
            [](std::chrono::steady_clock::duration time) { std::this_thread::sleep_for(time); }};
    return clock;
}

bool wait_unless_cancelled(std::chrono::milliseconds delay, const std::atomic<bool>* cancel,
                           const WaitClock& clock) {
    auto end = clock.now() + delay;
    for (auto now = clock.now(); now < end; now = clock.now()) {
        if (cancel != nullptr && cancel->load())
            return false;
        clock.sleep(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50),
                                                                  end - now));
    }
    return cancel == nullptr || !cancel->load();
}

bool server_failing(const FailedAttempt& attempt) {
    return attempt.too_slow || (!attempt.advanced && attempt.server_side);
}

SourceRounds::SourceRounds(std::span<const std::string> sources, const net::ClientOptions& options,
                           std::span<const std::chrono::milliseconds> retry_delays,
                           FailedServers* failed, WaitClock clock)
    : m_sources(sources), m_options(options), m_retry_delays(retry_delays), m_failed(failed),
      m_clock(std::move(clock)) {
}

std::optional<std::chrono::milliseconds> SourceRounds::next_wait() const {
    if (next_url() != nullptr || m_retries == m_retry_delays.size())
        return std::nullopt;
    return m_retry_delays[m_retries];
}

void SourceRounds::note(const FailedAttempt& attempt) const {
    if (m_failed != nullptr && server_failing(attempt))
        m_failed->note(url());
}

SourceRounds::Step SourceRounds::fail_over(const FailedAttempt& attempt) {
    note(attempt);
    if (next_url() != nullptr) {
        ++m_index;
        return Step::NextServer;
    }
    auto wait = next_wait();
    if (!wait)
        return Step::Exhausted;
    ++m_retries;
    if (!wait_unless_cancelled(*wait, m_options.cancel, m_clock))
        return Step::Cancelled;
    m_index = 0; // every server again, in order
    return Step::NextRound;
}

} // namespace qv::update
