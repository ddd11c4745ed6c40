#pragma once

#include "net/http.hpp"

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

inline ClientOptions auth_client_options() {
    ClientOptions options;
    options.total_timeout = 30s; // no separate connect time-out
    return options;
}

} // namespace qv::net
