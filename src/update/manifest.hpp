#pragma once

#include "base/error.hpp"
#include "update/client_index.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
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

// Where else the files under a URL prefix are published: each alternative prefix serves the same
// files under the same names (their hashes are checked as ever, so a mirror needs no trust).
struct MirrorRule {
    std::string prefix;
    std::vector<std::string> alternatives;
    friend bool operator==(const MirrorRule&, const MirrorRule&) = default;
};

// The update manifest:
//   {"version": string, "patches": [PatchEntry...], "news"?: string|null,
//    "file_hashes"?: {path: [hash...]}, "mirrors"?: {prefix: [alternative prefix...]},
//    "client_index"?: {"url": string, "size": number, "hash": string},
//    "download_limit"?: string (net::parse_rate's form: the players' cap unless they set one)}
//   PatchEntry: {"type": "file"|"grf"|"delete", ...the variant's fields}
// Unknown keys are ignored; a known key twice, a missing required key, a number out of range or
// with a fraction, an unknown type, and a path that leaves the game directory reject it all. A
// "mirrors" entry that is not usable (not a list of strings, not an http(s) URL, a plain-http
// alternative for an https prefix, an alternative the same as its prefix) is left out with a
// warning: mirrors only ever add servers. A "client_index" that is not such a record (or not an
// http(s) URL) is left out with a warning too: without it the patcher updates as ever.
struct Manifest {
    std::string version;
    std::vector<PatchEntry> patches;
    std::optional<std::string> news;
    // Path relative to the game directory -> accepted BLAKE3 hashes (any one will do).
    std::map<std::string, std::vector<std::string>> file_hashes;
    std::vector<MirrorRule> mirrors;
    std::optional<IndexReference> client_index;
    std::optional<std::string> download_limit; // a valid net::parse_rate text
};

// Where to download `url` from, in order: itself, then for the longest mirror prefix it starts
// with, each alternative prefix followed by the rest of the URL.
std::vector<std::string> download_sources(std::span<const MirrorRule> mirrors,
                                          const std::string& url);

inline constexpr std::uint64_t k_max_manifest_size = 64 * 1024 * 1024;

Result<Manifest> decode_manifest(std::string_view text);

// A manifest path joined to the game directory, once it is known to stay inside it. Reading
// through it follows links (a player's folder may live on another drive).
Result<std::filesystem::path> game_path(const std::filesystem::path& game_dir,
                                        std::string_view path);
// The same for a path to write or delete: refused, naming it, when a folder on its way below
// the game directory is a link (platform::refuse_linked_folders), which would take the write
// or deletion outside the game directory.
Result<std::filesystem::path> game_path_to_change(const std::filesystem::path& game_dir,
                                                  std::string_view path);

} // namespace qv::update
