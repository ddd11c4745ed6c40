#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The authentication exchange between the patcher and the service:
//
//   POST <auth base URL>/verify
//   Content-Type: application/json
//   X-Timestamp: <seconds since the Unix epoch, decimal>
//   X-Signature: <request_signature(X-Timestamp, body, signing key)>
//
//   request = {"data_ini": string, "grf_hashes": {name: hash, ...}, "exe_hash": string | null}
//   reply   = {"status": string, "reason"?: string | null,
//              "key1"?: u32 | null, "key2"?: u32 | null, "key3"?: u32 | null}
//
// The service answers {"status": "success", "key1", "key2", "key3"} to an accepted installation
// and {"status": "error", "reason"} otherwise, with its clock in the answer's Date.
namespace qv::protocol {

// The three network obfuscation keys of the game client.
struct ObfuscationKeys {
    std::uint32_t key1 = 0;
    std::uint32_t key2 = 0;
    std::uint32_t key3 = 0;
    bool operator==(const ObfuscationKeys&) const = default;
};

// The start of the reason of a refusal of the request's time, which a client signs again for.
inline constexpr std::string_view k_timestamp_refusal = "stale or future timestamp";

struct VerifyRequest {
    std::string data_ini;
    std::vector<std::pair<std::string, std::string>> grf_hashes; // name, hash
    std::optional<std::string> exe_hash;
    bool operator==(const VerifyRequest&) const = default;
};

// Compact JSON with the members in the grammar's order, the standard escapes and raw UTF-8
// (bytes that are not UTF-8 replaced).
std::string encode_verify_request(const VerifyRequest& request);

// Each member once: data_ini a string, grf_hashes an object of strings (given by name, in byte
// order), exe_hash a string or null.
Result<VerifyRequest> decode_verify_request(std::string_view body);

// HMAC-SHA-256 over "<timestamp>:<sha256 of body>" with the key's characters as bytes, as
// lowercase hexadecimal.
Result<std::string> request_signature(std::string_view timestamp, std::string_view body,
                                      std::string_view signing_key);

struct VerifyResponse {
    std::string status;
    std::optional<std::string> reason;
    std::optional<std::uint32_t> keys[3];
    bool operator==(const VerifyResponse&) const = default;
};

// Compact JSON with the members sorted by name, absent ones left out (bytes of the reason that are
// not UTF-8 replaced, so a reason quoting a request never makes the answer fail).
std::string encode_verify_response(const VerifyResponse& reply);

// Strict: unknown members skipped, known ones once, null keys and reason absent, keys within u32.
Result<VerifyResponse> decode_verify_response(std::string_view body);

} // namespace qv::protocol
