#pragma once

#include "base/error.hpp"
#include "keys/exe_patcher.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qv::tool {

// The development server's settings. Its config file (JSON):
//   {"signing_key": "<64 characters shared with the patcher>",
//    "keys": {"key1": u32, "key2": u32, "key3": u32},
//    "accepted_hashes"?: ["<BLAKE3>", ...], "window_seconds"?: u32}
// The accepted hashes are joined by every hash of the served manifest's file_hashes.
struct ServerConfig {
    std::string signing_key;
    keys::ObfuscationKeys keys;
    std::set<std::string> accepted_hashes; // lowercase; the exe's canonical hash and GRF hashes
    std::chrono::seconds window{300};
    std::size_t max_body = 1024 * 1024;
};

Result<ServerConfig> load_server_config(const std::filesystem::path& config_file,
                                        const std::optional<std::filesystem::path>& manifest);

struct AuthAnswer {
    int status = 0;
    std::string body; // {"status":"success","key1":..} or {"status":"error","reason":".."}
};

// The authentication service's side of /verify: timestamp window, replay, signature (constant
// time), strict body, accepted hashes.
class AuthDecider {
public:
    explicit AuthDecider(ServerConfig config) : m_config(std::move(config)) {}

    AuthAnswer decide(std::string_view timestamp, std::string_view signature, std::string_view body,
                      std::int64_t now);

private:
    bool seen_before(const std::string& signature, std::int64_t now);

    ServerConfig m_config;
    std::mutex m_mutex;
    std::map<std::string, std::int64_t> m_recent_signatures; // signature -> when it expires
};

struct ServeOptions {
    std::filesystem::path folder;
    std::string host = "127.0.0.1";
    int port = 0; // 0: any free port
    std::optional<std::filesystem::path> port_file;
    std::optional<std::filesystem::path> tls_certificate, tls_key;
};

// Serves the folder's files (GET, with ranges) and /verify until the process is stopped.
Result<> serve(const ServeOptions& options, const ServerConfig& config);

} // namespace qv::tool
