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

bool wait_unless_cancelled(std::chrono::milliseconds delay, const std::atomic<bool>* cancel) {
    auto end = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < end) {
        if (cancel != nullptr && cancel->load())
            return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(50), end - std::chrono::steady_clock::now()));
    }
    return cancel == nullptr || !cancel->load();
}

} // namespace qv::update
