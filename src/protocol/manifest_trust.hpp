#pragma once

// The signature file published beside the manifest ("MANIFEST.sig"):
//   (blank* base64(DER ECDSA P-256 signature) blank* LF)*
// and the manifest's own "expires": "YYYY-MM-DDTHH:MM:SSZ" (UTC), read for signed manifests.

#include "base/error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::protocol {

// What the manifest must satisfy beyond its format: signed by `signatures_required` distinct keys
// of `public_keys` (base64 DER SubjectPublicKeyInfo, ECDSA P-256) when there are any, and not
// past its "expires" at `now`.
struct ManifestTrust {
    std::vector<std::string> public_keys;
    std::size_t signatures_required = 1;
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

inline constexpr std::uint64_t k_max_signature_size = 4096;

// The signature file's lines that are not blank, white space around them dropped.
std::vector<std::string_view> signature_lines(std::string_view text);
// The signature file of `lines`, each on a line of its own.
std::string encode_signature_lines(std::span<const std::string> lines);

// The signature file beside the manifest holds one or more signatures, each the base64 text of a
// DER ECDSA signature on a line of its own (blank lines and white space around them ignored).
// The manifest is accepted when `required` distinct keys each made one of them over its exact
// bytes: a publication lists the old and the new manifest's signatures while it replaces the
// manifest, so a player who fetches the two files at different moments of it, or from a cache
// that holds one a little older than the other, is not refused. The error says what is wrong,
// and how many keys signed against how many are needed.
Result<> check_manifest_signature(std::string_view manifest, std::string_view signature_text,
                                  const std::vector<std::string>& public_keys,
                                  std::size_t required = 1);

// How many distinct keys of `public_keys` made one of the file's signatures over `manifest`.
Result<std::size_t> count_signing_keys(std::string_view manifest, std::string_view signature_text,
                                       const std::vector<std::string>& public_keys);

// "YYYY-MM-DDTHH:MM:SSZ" as a UTC time, and back.
Result<std::chrono::sys_seconds> parse_utc_time(std::string_view text);
std::string format_utc_time(std::chrono::sys_seconds time);

struct Expiry {
    std::chrono::sys_seconds time;
    std::string text; // as the manifest writes it
};

// A signed manifest's top-level "expires" (a string of that form), if it has one. Read only for
// signed manifests: decode_manifest ignores the member, as it ignores every unknown one.
Result<std::optional<Expiry>> manifest_expiry(std::string_view text);

// From this long before a manifest's "expires", the tools and the service warn its operator.
inline constexpr std::chrono::hours k_expiry_warning_time{72};

// "expired at TEXT" once past it, "expires at TEXT, in H h M min" within k_expiry_warning_time of
// it, nothing before.
std::optional<std::string> expiry_notice(const Expiry& expiry,
                                         std::chrono::system_clock::time_point now);

// A signed manifest past its "expires" at `now` is refused ("Manifest expired at ..."), so a file
// host cannot keep players on an old one.
Result<> check_expiry(std::string_view manifest, std::chrono::system_clock::time_point now);

} // namespace qv::protocol
