#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::protocol {

// An HTTP `Date` value as seconds since the Unix epoch: the preferred form
// ("Sun, 06 Nov 1994 08:49:37 GMT") and the two obsolete ones every recipient must still read
// ("Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"). Anything else: nullopt.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// The preferred form of `time`, for a `Date` header.
std::string format_http_date(std::chrono::system_clock::time_point time);

} // namespace qv::protocol
