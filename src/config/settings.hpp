#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::config {

// The settings built into the program at configure time. Each can be overridden at run time by
// the environment variable of the same name (staging servers, tests, the demo).
std::string manifest_url();     // QUORVANE_MANIFEST_URL
std::string auth_base_url();    // QUORVANE_AUTH_BASE_URL
std::string website_url();      // QUORVANE_WEBSITE_URL
std::string auth_signing_key(); // QUORVANE_AUTH_SIGNING_KEY, 64 characters
// QUORVANE_HASH_CACHE, a build setting only (a player's environment must not turn it back on):
// whether hashes are remembered between launches.
bool hash_cache_enabled();
// QUORVANE_DATA_INI, a build setting only: the file name of the game's configuration, which
// lists its GRF archives.
std::string data_ini_name();
// QUORVANE_MANIFEST_PUBLIC_KEYS: base64 DER public keys, comma-separated; none: unsigned.
std::vector<std::string> manifest_public_keys();
// QUORVANE_MANIFEST_SIGNATURES_REQUIRED: how many distinct keys of that list must have signed the
// manifest (1 or more; the environment's value replaces the built-in one when it is such a count).
std::size_t manifest_signatures_required();
std::size_t effective_signatures_required(const std::optional<std::string>& environment,
                                          std::size_t built_in);

// A comma-separated list of public keys as the build setting, the environment and the tool's
// --public-keys give it: blanks around each key (spaces, tabs, the line end of a pasted file)
// dropped, empty items skipped. A blank inside a key stays: that key is damaged, and its check
// fails instead of quietly joining two pieces into some other key.
std::vector<std::string> public_key_list(std::string_view list);

// The keys a patcher checks the manifest with: the environment's list replaces the built-in one
// (staging servers sign with their own key), but an empty list never turns a built-in check off.
std::vector<std::string> effective_public_keys(const std::optional<std::string>& environment,
                                               std::string_view built_in);

} // namespace qv::config
