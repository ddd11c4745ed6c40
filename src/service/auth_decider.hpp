#pragma once

#include "base/error.hpp"
#include "protocol/auth.hpp"
#include "protocol/manifest_trust.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qv::service {

// The authentication service's settings. Its config file (JSON):
//   {"signing_key": "<64 characters shared with the patcher>",
//    "keys": {"key1": u32, "key2": u32, "key3": u32},
//    "accepted_exe_hashes"?: ["<canonical hash>", ...],
//    "accepted_grf_hashes"?: ["<BLAKE3>", ...], "window_seconds"?: u32}
// Each set is joined by the served manifest's file_hashes: those of ".exe" paths accept game
// executables, all others GRF archives. A hash accepted for one kind never passes for the other.
struct ServerConfig {
    std::string signing_key;
    protocol::ObfuscationKeys keys;
    std::set<std::string> accepted_exe_hashes; // lowercase canonical hashes
    std::set<std::string> accepted_grf_hashes; // lowercase
    std::chrono::seconds window{300};
    std::optional<protocol::Expiry> manifest_expiry = {}; // the served manifest's "expires"
};

// The largest /verify body read: a request names each GRF archive with its hash (about 90 bytes
// each) beside data.ini, so this leaves room for hundreds of archives.
inline constexpr std::size_t k_max_verify_body = 256 * 1024;

Result<ServerConfig> load_server_config(const std::filesystem::path& config_file,
                                        const std::optional<std::filesystem::path>& manifest);

struct AuthAnswer {
    int status = 0;
    std::string body; // {"status":"success","key1":..} or {"status":"error","reason":".."}
    std::string_view refusal = {}; // a short label for the metrics, empty when accepted
    std::string reason = {};       // the reason of a refusal, as the body gives it
};

// The authentication service's side of /verify: timestamp window, signature (constant time),
// strict body, accepted hashes. A request seen before is not refused: two players with the same
// installation in the same second send the same bytes, and every accepted installation gets the
// same keys, so a replay gains nothing that a valid installation does not have.
class AuthDecider {
public:
    explicit AuthDecider(ServerConfig config);

    AuthAnswer decide(std::string_view timestamp, std::string_view signature, std::string_view body,
                      std::int64_t now) const;

    // The refusal of a body whose timestamp is outside the window or whose signature is not the
    // signing key's (a /verify's or a run report's), none when it is signed.
    std::optional<AuthAnswer> refuse_unsigned(std::string_view timestamp,
                                              std::string_view signature, std::string_view body,
                                              std::int64_t now) const;

    // A refusal of the request's body itself, before the decider saw it (too large, compressed).
    static AuthAnswer refuse(int status, std::string_view reason, std::string_view label);

    const std::optional<protocol::Expiry>& manifest_expiry() const {
        return m_config.manifest_expiry;
    }

private:
    ServerConfig m_config;
    std::string m_accepted_body; // the same keys for every accepted installation
};

} // namespace qv::service
