/*
 * Works out which address to log for a request and formats the request's log line. Text that may
 * come from the client is escaped on its way out, so it can't break a line in two.
 */
#include "access_log.hpp"

#include "base/text.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace qv::tool {

std::string client_address(std::string_view peer, std::string_view forwarded_for,
                           const std::set<std::string, std::less<>>& trusted_proxies) {
    // Walks the header from its right end while the current address is trusted. With peer P and
    // header "A, B, Q", P and Q trusted, it goes P, Q, B and stops at B.
    std::string_view client = peer;
    while (trusted_proxies.contains(client) && !forwarded_for.empty()) {
        std::size_t comma = forwarded_for.rfind(',');
        std::string_view last = trim_blanks(
            comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1));
        forwarded_for =
            comma == std::string_view::npos ? std::string_view{} : forwarded_for.substr(0, comma);
        // A blank element names nobody, so the last address reached stands.
        if (last.empty())
            break;
        client = last;
    }
    return escape_control_characters(client);
}

std::string access_line(const AccessRecord& record) {
    auto since_epoch = record.time.time_since_epoch();
    // Floor keeps the remainder within 0 to 999 ms.
    auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds);
    std::string line = fmt::format(
        "{:%Y-%m-%dT%H:%M:%S}.{:03}Z {} {} {} {} {} {:.3f}ms", std::chrono::sys_seconds(seconds),
        millis.count(), escape_control_characters(record.client),
        escape_control_characters(record.method), escape_control_characters(record.target),
        record.status, record.bytes, static_cast<double>(record.duration.count()) / 1000.0);
    if (!record.reason.empty())
        line += fmt::format(" \"{}\"", escape_control_characters(record.reason));
    return line;
}

} // namespace qv::tool
