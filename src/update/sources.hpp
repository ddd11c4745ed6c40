#pragma once

#include "net/client_settings.hpp"
#include "net/http.hpp"
#include "protocol/manifest.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::update {

// How a download or a repair goes through the servers of one file (the manifest's URL first,
// then its mirrors): in order, a server with another behind it held to the fallback limits, and
// after a round that failed, again after each retry delay.

// Where to download `url` from, in order: itself, then for the longest mirror prefix it starts
// with, each alternative prefix followed by the rest of the URL.
std::vector<std::string> download_sources(std::span<const protocol::MirrorRule> mirrors,
                                          const std::string& url);

// The servers that failed downloads of this run (could not be reached, did not answer in time,
// broke off before a byte, sent at a crawl, or answered with a server error), shared by the
// downloads running side by side and the checks after them: a later download asks the others
// first, so that a dead server costs the run one wait, not one per file. A server is its URL's
// scheme, host and port.
class FailedServers {
public:
    void note(std::string_view url);
    // `sources` with the URLs of failed servers moved behind the others, each group in its order.
    std::vector<std::string> ordered(std::span<const std::string> sources) const;

private:
    mutable std::mutex m_mutex;
    std::set<std::string, std::less<>> m_servers;
};

// How long a broken transfer waits before each new round of the servers.
inline constexpr std::chrono::milliseconds k_retry_delays[] = {
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)};

// The options of a request to source `index` of `count`: the fallback limits (net::with_fallback)
// where another source follows, `options` as they are for the last.
net::ClientOptions source_options(const net::ClientOptions& options, std::size_t index,
                                  std::size_t count);

// Whether a failed exchange says the server is failing (not the caller, not the URL): it is then
// noted, and asked last from then on.
bool server_failed(const net::HttpError& error);
// The same of an answer's status: a server error.
bool server_failed(long status);

// The clock a wait reads and sleeps on (tests hand in one of their own).
struct WaitClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::steady_clock::duration)> sleep;
};
const WaitClock& steady_wait_clock();

// Waits `delay`, or less when `cancel` is set meanwhile (it is looked at every 50 ms); returns
// false then.
bool wait_unless_cancelled(std::chrono::milliseconds delay, const std::atomic<bool>* cancel,
                           const WaitClock& clock = steady_wait_clock());

// What an attempt at one server ended with, as far as the choice of the next one goes.
struct FailedAttempt {
    bool advanced = false;    // it brought more of the file than there was before it
    bool too_slow = false;    // it came slower than the minimum rate
    bool server_side = false; // server_failed() of its error or of the answer's status
};

// Whether the attempt says its server is failing: it sent at a crawl, or brought nothing and
// failed on the server's side.
bool server_failing(const FailedAttempt& attempt);

// One file's way through its servers, in the order given (FailedServers::ordered puts the
// failed ones last): the server of the next attempt and its options, and the step after a failed
// attempt. A server with another behind it is held to the fallback limits, the minimum rate
// among them; after the last server failed, the first is asked again once the next of
// `retry_delays` has passed, until they are used up; `options.cancel` ends a wait at once.
class SourceRounds {
public:
    enum class Step {
        NextServer, // the next server, at once
        NextRound,  // the first server again, after a retry delay
        Exhausted,  // the last server failed and no retry is left
        Cancelled,  // cancel was set during the wait
    };

    SourceRounds(std::span<const std::string> sources, const net::ClientOptions& options,
                 std::span<const std::chrono::milliseconds> retry_delays,
                 FailedServers* failed = nullptr, WaitClock clock = steady_wait_clock());

    std::size_t index() const { return m_index; }
    const std::string& url() const { return m_sources[m_index]; }
    // The server asked after this one within the round; none for the last.
    const std::string* next_url() const {
        return m_index + 1 < m_sources.size() ? &m_sources[m_index + 1] : nullptr;
    }
    // The options of a request to this server.
    net::ClientOptions options() const {
        return source_options(m_options, m_index, m_sources.size());
    }
    // The rounds waited for so far, and the most there may be.
    std::size_t retries() const { return m_retries; }
    std::size_t retry_limit() const { return m_retry_delays.size(); }
    // The wait before the next round, when this server is the last and a retry is left.
    std::optional<std::chrono::milliseconds> next_wait() const;

    // Notes this server in the failed servers when the attempt says it is failing.
    void note(const FailedAttempt& attempt) const;
    // After a failed attempt at this server: note(attempt), and moves to the next server, or after
    // the last to the next round once its delay has passed.
    Step fail_over(const FailedAttempt& attempt);

private:
    std::span<const std::string> m_sources;
    const net::ClientOptions& m_options;
    std::span<const std::chrono::milliseconds> m_retry_delays;
    FailedServers* m_failed;
    WaitClock m_clock;
    std::size_t m_index = 0;
    std::size_t m_retries = 0;
};

} // namespace qv::update
