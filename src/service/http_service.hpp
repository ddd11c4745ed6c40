#pragma once

#include "base/error.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace qv::service {

struct ServiceOptions {
    std::filesystem::path folder;      // the published files
    std::filesystem::path config_file; // must not lie inside `folder`: it holds the secrets
    std::filesystem::path manifest;    // whose file_hashes are accepted (may appear later)
    std::string host = "127.0.0.1";
    int port = 0; // 0: any free port
    std::optional<std::filesystem::path> port_file;
    std::optional<std::filesystem::path> tls_certificate, tls_key;
    // /metrics (and /healthz) on 127.0.0.1 at this port, never on the public one.
    std::optional<int> metrics_port;
    // Peers whose X-Forwarded-For names the client in the access log.
    std::set<std::string, std::less<>> trusted_proxies;
    std::size_t max_connections = 10000; // beyond: 503 and closed, never queued
    unsigned threads = 0;                // 0: one per usable processor (the affinity)
    std::chrono::milliseconds request_deadline{10'000}; // the whole head and body of a request
    std::chrono::milliseconds idle_timeout{30'000};     // a kept-alive connection between requests
    std::chrono::milliseconds write_timeout{30'000};    // each piece of an answer
    std::chrono::milliseconds stop_grace{10'000};       // for requests in flight at SIGTERM
};

// Serves the folder's files (GET and HEAD, one byte range at most), POST /verify and GET /healthz
// until SIGTERM or SIGINT, reading the config and manifest again when they change or at SIGHUP.
Result<> serve(const ServiceOptions& options);

} // namespace qv::service
