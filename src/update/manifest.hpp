#pragma once

#include "base/error.hpp"
#include "net/http.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv::update {

inline constexpr const char* k_manifest_target = "quorvane_patcher::patcher::manifest";

// A file that the download replaces.
struct FilePatch {
    std::uint32_t id = 0;
    std::string path;
    std::string url;
    std::string hash;
    std::uint64_t size = 0;
    std::optional<std::string> signature;
};

// A GRF patch file merged into a GRF archive.
struct GrfPatch {
    std::uint32_t id = 0;
    std::string target_grf;
    std::string patch_url;
    std::string patch_hash;
    std::uint64_t patch_size = 0;
    std::optional<std::string> signature;
};

// A file to remove.
struct DeleteFile {
    std::uint32_t id = 0;
    std::string path;
};

// One published patch; the JSON key `type` ("file", "grf", "delete") selects the variant.
struct PatchEntry {
    std::variant<FilePatch, GrfPatch, DeleteFile> value;

    std::uint32_t id() const {
        return std::visit([](const auto& entry) { return entry.id; }, value);
    }
};

// The update manifest:
//   {"version": string, "patches": [PatchEntry...], "news"?: string|null,
//    "file_hashes"?: {path: [hash...]}}
//   PatchEntry: {"type": "file"|"grf"|"delete", ...the variant's fields}
// Unknown keys are ignored; a known key twice, a missing required key, a number out of range or
// with a fraction, an unknown type, and a path that leaves the game directory reject it all.
struct Manifest {
    std::string version;
    std::vector<PatchEntry> patches;
    std::optional<std::string> news;
    // Path relative to the game directory -> accepted BLAKE3 hashes (any one will do).
    std::map<std::string, std::vector<std::string>> file_hashes;
};

// What the manifest must satisfy beyond its format: signed by one of `public_keys` (base64 DER
// SubjectPublicKeyInfo, ECDSA P-256) when there are any, and not past its "expires" at `now`.
struct ManifestTrust {
    std::vector<std::string> public_keys;
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

inline constexpr std::uint64_t k_max_signature_size = 4096;

// Checks the base64 text of a DER ECDSA signature (white space around it ignored) over the
// manifest's exact bytes against the keys; the error says what is wrong.
Result<> check_manifest_signature(std::string_view manifest, std::string_view signature_text,
                                  const std::vector<std::string>& public_keys);

// "YYYY-MM-DDTHH:MM:SSZ" as a UTC time.
Result<std::chrono::sys_seconds> parse_utc_time(std::string_view text);

struct Expiry {
    std::chrono::sys_seconds time;
    std::string text; // as the manifest writes it
};

// A signed manifest's top-level "expires" (a string of that form), if it has one. Read only for
// signed manifests: decode_manifest ignores the member, as it ignores every unknown one.
Result<std::optional<Expiry>> manifest_expiry(std::string_view text);

inline constexpr std::uint64_t k_max_manifest_size = 64 * 1024 * 1024;

Result<Manifest> decode_manifest(std::string_view text);

// A manifest path joined to the game directory, once it is known to stay inside it.
Result<std::filesystem::path> game_path(const std::filesystem::path& game_dir,
                                        std::string_view path);

// Fetches and decodes the manifest; with trust's keys set, its signature and expiry are checked.
Result<Manifest> fetch_manifest(const net::HttpClient& client, const std::string& url,
                                const net::ClientOptions& options, const ManifestTrust& trust = {});

} // namespace qv::update
