#pragma once

// The update manifest:
//   {"version": string, "patches": [PatchEntry...], "news"?: string|null,
//    "file_hashes"?: {path: [hash...]}, "mirrors"?: {prefix: [alternative prefix...]},
//    "client_index"?: {"url": string, "size": number, "hash": string},
//    "grf_layout"?: "rebuild"|"in-place",
//    "download_limit"?: string (net::parse_rate's form: the players' cap unless they set one)}
//   "news": plain UTF-8 text the launcher shows, at most k_max_news_characters characters, no
//   control character but the line feed (see check_news).
//   PatchEntry: {"type": "file", "id", "path", "url", "hash", "size", "signature"?,
//                "delta"?: [{"from": hash, "url", "size", "hash"}...]}
//             | {"type": "grf", "id", "target_grf", "patch_url", "patch_hash", "patch_size",
//                "signature"?}
//             | {"type": "delete", "id", "path"}

#include "base/error.hpp"
#include "protocol/client_index.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv::protocol {

inline constexpr const char* k_manifest_target = "quorvane_patcher::patcher::manifest";

// A binary delta that rebuilds a file's new bytes from the bytes whose hash is `from` (what the
// check compares: the canonical hash for executables): a zstd frame compressed with those bytes
// as its reference prefix.
struct FileDelta {
    std::string from;
    std::string url;
    std::uint64_t size = 0;
    std::string hash;
    friend bool operator==(const FileDelta&, const FileDelta&) = default;
};

// A file that the download replaces, or that one of its deltas rebuilds.
struct FilePatch {
    std::uint32_t id = 0;
    std::string path;
    std::string url;
    std::string hash;
    std::uint64_t size = 0;
    std::optional<std::string> signature;
    std::vector<FileDelta> deltas;
    friend bool operator==(const FilePatch&, const FilePatch&) = default;
};

// A GRF patch file merged into a GRF archive.
struct GrfPatch {
    std::uint32_t id = 0;
    std::string target_grf;
    std::string patch_url;
    std::string patch_hash;
    std::uint64_t patch_size = 0;
    std::optional<std::string> signature;
    friend bool operator==(const GrfPatch&, const GrfPatch&) = default;
};

// A file to remove.
struct DeleteFile {
    std::uint32_t id = 0;
    std::string path;
    friend bool operator==(const DeleteFile&, const DeleteFile&) = default;
};

// One published patch; the JSON key `type` ("file", "grf", "delete") selects the variant.
struct PatchEntry {
    std::variant<FilePatch, GrfPatch, DeleteFile> value;

    std::uint32_t id() const {
        return std::visit([](const auto& entry) { return entry.id; }, value);
    }
    void set_id(std::uint32_t id) {
        std::visit([id](auto& entry) { entry.id = id; }, value);
    }
    friend bool operator==(const PatchEntry&, const PatchEntry&) = default;
};

// Where else the files under a URL prefix are published: each alternative prefix serves the same
// files under the same names (their hashes are checked as ever, so a mirror needs no trust).
struct MirrorRule {
    std::string prefix;
    std::vector<std::string> alternatives;
    friend bool operator==(const MirrorRule&, const MirrorRule&) = default;
};

// The update manifest, in the form at the top of this file.
// Unknown keys are ignored; a known key twice, a missing required key, a number out of range or
// with a fraction, an unknown type, and a path that leaves the game directory reject it all. A
// "mirrors" entry that is not usable (not a list of strings, not an http(s) URL, a plain-http
// alternative for an https prefix, an alternative the same as its prefix) is left out with a
// warning: mirrors only ever add servers. News that check_news refuses is dropped with a
// warning: the manifest still updates. A "client_index" that is not such a record (or not an
// http(s) URL) is left out with a warning too: without it the patcher updates as ever.
// A file entry's "delta" list that is not a list of such records is left out too: the
// whole file is downloaded.
// How the GRF entries' patches are written into their archives: by a rebuild into a new file
// (manifests without "grf_layout"), or in place (grf/in_place.hpp). The archive's bytes, and so
// its vouched hash, depend on it.
enum class GrfLayout { Rebuild, InPlace };
inline constexpr std::string_view k_grf_layout_rebuild = "rebuild";
inline constexpr std::string_view k_grf_layout_in_place = "in-place";

struct Manifest {
    std::string version;
    std::vector<PatchEntry> patches;
    std::optional<std::string> news;
    // Path relative to the game directory -> accepted BLAKE3 hashes (any one will do).
    std::map<std::string, std::vector<std::string>> file_hashes;
    std::vector<MirrorRule> mirrors;
    std::optional<IndexReference> client_index;
    GrfLayout grf_layout = GrfLayout::Rebuild;
    std::optional<std::string> download_limit; // a valid net::parse_rate text
    friend bool operator==(const Manifest&, const Manifest&) = default;
};

inline constexpr std::uint64_t k_max_manifest_size = 64 * 1024 * 1024;

// What the launcher shows of the news: a few screens of text, never a document.
inline constexpr std::size_t k_max_news_characters = 4000;

// Whether `text` can be the manifest's news: valid UTF-8, at most k_max_news_characters code
// points, and no control character (C0, DEL, C1) but the line feed. The error says what is wrong
// and, for a control character, which one and on which line (counted from 1).
Result<> check_news(std::string_view text);

Result<Manifest> decode_manifest(std::string_view text);

// A manifest as the tool edits it: members keep the order they are written in, and those the
// decoder does not know are kept, so a change to a published manifest changes nothing else.
using ManifestJson = nlohmann::ordered_json;

// The entry as the manifest holds it: "type" and "id" first, then the variant's members in the
// order of the form above, "signature" only when it has one.
ManifestJson encode_entry(const PatchEntry& entry);
ManifestJson encode_index_reference(const IndexReference& reference);
// "version", "patches" and "file_hashes" (even when empty), then "news", "mirrors" and
// "client_index" where the manifest has them.
ManifestJson encode_manifest_json(const Manifest& manifest);
// The text a manifest is published as: two-space indentation, a line feed at the end.
std::string manifest_json_text(const ManifestJson& manifest);
std::string encode_manifest(const Manifest& manifest);

// A manifest path joined to the game directory, once it is known to stay inside it. Reading
// through it follows links (a player's folder may live on another drive).
Result<std::filesystem::path> game_path(const std::filesystem::path& game_dir,
                                        std::string_view path);
// The same for a path to write or delete: refused, naming it, when a folder on its way below
// the game directory is a link (platform::refuse_linked_folders), which would take the write
// or deletion outside the game directory.
Result<std::filesystem::path> game_path_to_change(const std::filesystem::path& game_dir,
                                                  std::string_view path);

} // namespace qv::protocol
