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

inline ClientOptions download_client_options() {
    ClientOptions options;
    options.connect_timeout = 30s;
    options.total_timeout = 300s;
    options.stall_timeout = 60s;
    return options;
}

// How long a server that has another behind it (a mirror, a second manifest URL) may take to
// connect, or go without sending a byte, before the next is asked: a dead server is to cost a
// run at most 5 s, the switch to the next one included.
inline constexpr std::chrono::seconds k_fallback_after{4};

// The options of a request to a server that has another behind it: one that refuses, never
// answers or stops sending costs seconds, not minutes.
inline ClientOptions with_fallback(ClientOptions options) {
    options.connect_timeout = std::min<std::chrono::milliseconds>(
        options.connect_timeout.value_or(k_fallback_after), k_fallback_after);
    options.stall_timeout = std::min<std::chrono::milliseconds>(
        options.stall_timeout.value_or(k_fallback_after), k_fallback_after);
    return options;
}

inline ClientOptions auth_client_options() {
    ClientOptions options;
    options.total_timeout = 30s; // no separate connect time-out
    return options;
}

} // namespace qv::net
