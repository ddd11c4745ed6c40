/*
 * Works out which address a request came from and formats one log line per request. client_address
 * gives the text meant for a record's client; append_access_line adds the line to a buffer the
 * caller owns, and access_line does so with a fresh string. Text from the request is escaped, so a
 * line feed in it cannot start a forged line.
 */
#include "service/access_log.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace qv::service {

std::string client_address(std::string_view peer, std::string_view forwarded_for,
                           const std::set<std::string, std::less<>>& trusted_proxies) {
    std::string_view client = peer;
    // Walks the list from its right end. With P1 and P2 trusted, peer P1 and "X, C, P2" give P2,
    // then C, and stop there since C is not trusted; X is never read.
    while (trusted_proxies.contains(client) && !forwarded_for.empty()) {
        std::size_t comma = forwarded_for.rfind(',');
        std::string_view last = trim_blanks(
            comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1));
        forwarded_for =
            comma == std::string_view::npos ? std::string_view{} : forwarded_for.substr(0, comma);
        // An empty entry ends the walk, leaving the last trusted proxy as the client.
        if (last.empty())
            break;
        client = last;
    }
    return escape_control_characters(client);
}

namespace {

// As escape_control_characters, without a copy of the usual text (printable ASCII only).
void append_escaped(std::string& out, std::string_view text) {
    // Bytes from 0x80 up fail either way: as negative values where char is signed, as too large
    // where it is not.
    if (std::ranges::all_of(text, [](char c) { return c >= 0x20 && c < 0x7F; }))
        out += text;
    else
        out += escape_control_characters(text);
}

} // namespace

void append_access_line(std::string& out, const AccessRecord& record) {
    auto since_epoch = record.time.time_since_epoch();
    // Rounded down rather than towards zero, so the milliseconds left over are 0 to 999 even
    // before 1970.
    auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    auto days = std::chrono::floor<std::chrono::days>(seconds);
    std::chrono::year_month_day date{std::chrono::sys_days(days)};
    std::chrono::hh_mm_ss time{seconds - days};
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds);
    auto to = std::back_inserter(out);
    fmt::format_to(to, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z ", static_cast<int>(date.year()),
                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                   time.hours().count(), time.minutes().count(), time.seconds().count(),
                   millis.count());
    append_escaped(out, record.client);
    out += ' ';
    append_escaped(out, record.method);
    out += ' ';
    append_escaped(out, record.target);
    // The duration is in microseconds: 1234 prints as 1.234ms. `to` can be used again after the
    // appends between, because it refers to the string and not to a position in it.
    fmt::format_to(to, " {} {} {:.3f}ms", record.status, record.bytes,
                   static_cast<double>(record.duration.count()) / 1000.0);
    if (!record.reason.empty()) {
        out += " \"";
        append_escaped(out, record.reason);
        out += '"';
    }
}

std::string access_line(const AccessRecord& record) {
    std::string line;
    append_access_line(line, record);
    return line;
}

} // namespace qv::service
