#pragma once

#include "net/client_settings.hpp"
#include "net/http.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::update {

// How a download or a repair goes through the servers of one file (the manifest's URL first,
// then its mirrors): in order, a server with another behind it held to the fallback limits, and
// after a round that failed, again after each retry delay.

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

// Waits `delay`, or less when `cancel` is set meanwhile; returns false then.
bool wait_unless_cancelled(std::chrono::milliseconds delay, const std::atomic<bool>* cancel);

} // namespace qv::update
