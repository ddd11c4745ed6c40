#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace qv::service {

// The client a request came from: the peer's address, or, when the peer is one of the trusted
// proxies, the last address of X-Forwarded-For that is not itself a trusted proxy (the one the
// nearest trusted proxy saw). Addresses a client wrote before that are its own claims, not used.
std::string client_address(std::string_view peer, std::string_view forwarded_for,
                           const std::set<std::string, std::less<>>& trusted_proxies);

struct AccessRecord {
    std::chrono::system_clock::time_point time;
    std::string_view client, method, target;
    int status = 0;
    std::uint64_t bytes = 0;
    std::chrono::microseconds duration{0};
    std::string_view reason = {}; // why a request was refused
};

// One line: UTC time, client, method, path, status, body bytes sent, duration in milliseconds,
// and the reason of a refusal in quotes; the client's own text (method, path, a forwarded
// address, what a reason quotes of it) with control characters escaped.
std::string access_line(const AccessRecord& record);
// The same line added to the end of `out`, which a caller keeps to write many lines at once.
void append_access_line(std::string& out, const AccessRecord& record);

} // namespace qv::service
