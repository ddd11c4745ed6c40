#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The report a patcher sends at the end of each run, signed as a /verify request is (the same
// key, `request_signature` over the same X-Timestamp and body):
//
//   POST <auth base URL>/report
//   Content-Type: application/json
//   X-Timestamp: <seconds since the Unix epoch, decimal>
//   X-Signature: <request_signature(X-Timestamp, body, signing key)>
//
//   report = {"outcome": "success" | "failure", "error_kind": token | null, "bytes": u64,
//             "seconds": u32, "server": host, "release_id": u64 | null,
//             "saved_id": u64 | null, "channel": token,
//             "installation": 32 lowercase hex digits}
//   token  = 1 to 32 of [a-z0-9_.-]
//   host   = 0 to 255 of [A-Za-z0-9._:-[]] (the host that served the manifest, no path)
//
// The service answers 204 to a report it counted. Nothing in it names the player: the
// installation is a random id the patcher drew once and keeps in the game folder.
namespace qv::protocol {

// The largest report body the service reads.
inline constexpr std::size_t k_max_report_body = 1024;
inline constexpr std::size_t k_max_report_token = 32;
inline constexpr std::size_t k_max_report_host = 255;
inline constexpr std::size_t k_installation_id_digits = 32;

// The channel of every installation until a site has others.
inline constexpr std::string_view k_default_channel = "live";

struct Report {
    bool success = false;
    std::optional<std::string> error_kind;   // a failure's kind, e.g. "network", "disk"
    std::uint64_t bytes = 0;                 // downloaded in the run
    std::uint32_t seconds = 0;               // the run's length
    std::string server;                      // the host that served the manifest
    std::optional<std::uint64_t> release_id; // the manifest's newest id, the run's aim
    std::optional<std::uint64_t> saved_id;   // the last applied id after the run
    std::string channel = std::string(k_default_channel);
    std::string installation;
    bool operator==(const Report&) const = default;
};

bool is_report_token(std::string_view text);
bool is_installation_id(std::string_view text);

// Compact JSON with the members in the grammar's order. Fails on a member the grammar refuses.
Result<std::string> encode_report(const Report& report);

// Strict: a body above k_max_report_body, a member missing or twice, or one outside the grammar
// fails; unknown members are skipped (a later patcher may say more).
Result<Report> decode_report(std::string_view body);

} // namespace qv::protocol
