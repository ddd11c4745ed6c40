#pragma once

#include "net/http.hpp"

#include <algorithm>

namespace qv::net {

using namespace std::chrono_literals;

// The client settings of each kind of request the program makes.
inline ClientOptions manifest_client_options() {
    ClientOptions options;
    options.connect_timeout = 30s;
    options.total_timeout = 30s;
    return options;
}

// A download may take 300 s, the wait for its first byte included (a server that holds requests
// in a queue answers late, then fast); once it has begun, 60 s without a byte end it.
inline ClientOptions download_client_options() {
    ClientOptions options;
    options.connect_timeout = 30s;
    options.total_timeout = 300s;
    options.first_byte_timeout = 300s;
    options.stall_timeout = 60s;
    return options;
}

// How long a server that has another behind it (a mirror, a second manifest URL) may take to
// connect, to answer, or go without sending a byte, before the next is asked: a dead server is to
// cost a run at most 5 s, the switch to the next one included.
inline constexpr std::chrono::seconds k_fallback_after{4};
// The pace such a server must keep: one that sends a few bytes a second would pass every stall
// limit and hold a run for hours while its mirror is never asked.
inline constexpr MinimumRate k_fallback_minimum_rate{.bytes_per_second = 4096, .window = 15s};

// The options of a request to a server that has another behind it: one that refuses, never
// answers, stops sending or sends at a crawl costs seconds, not minutes. `options.fallback`
// replaces the figures above (tests scale them down).
inline ClientOptions with_fallback(ClientOptions options) {
    FallbackLimits limits =
        options.fallback.value_or(FallbackLimits{k_fallback_after, k_fallback_minimum_rate});
    auto at_most = [&](const std::optional<std::chrono::milliseconds>& limit) {
        return std::min<std::chrono::milliseconds>(limit.value_or(limits.after), limits.after);
    };
    options.connect_timeout = at_most(options.connect_timeout);
    options.first_byte_timeout = at_most(options.first_byte_timeout);
    options.stall_timeout = at_most(options.stall_timeout);
    options.minimum_rate = limits.minimum_rate;
    return options;
}

inline ClientOptions auth_client_options() {
    ClientOptions options;
    options.total_timeout = 30s; // no separate connect time-out
    return options;
}

} // namespace qv::net
