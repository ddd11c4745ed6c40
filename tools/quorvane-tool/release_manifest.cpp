#include "release_manifest.hpp"

#include "base/hex.hpp"
#include "base/text.hpp"
#include "hashing/file_hasher.hpp"
#include "manifest_file.hpp"
#include "protocol/manifest.hpp"
#include "update/verifier.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <limits>
#include <set>

namespace qv::tool {

// Slashes at the end of the base are trimmed so that exactly one joins the parts: "site//" and
// "a.grf" give "site/a.grf". The name is not escaped, which suits names from published_name: they
// hold only ASCII letters, digits, '.', '-' and '_'.
std::string url_of(const std::string& base_url, const std::string& name) {
    std::string base = base_url;
    while (base.ends_with('/'))
        base.pop_back();
    return base + "/" + name;
}

std::string last_segment(const std::string& url) {
    std::size_t slash = url.rfind('/');
    return slash == std::string::npos ? url : url.substr(slash + 1);
}

namespace {

namespace fs = std::filesystem;

// system_clock counts in UTC, so the label changes at midnight UTC, not at local midnight.
std::string today() {
    auto day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    std::chrono::year_month_day date(day);
    return fmt::format("{:04}-{:02}-{:02}", int(date.year()), unsigned(date.month()),
                       unsigned(date.day()));
}

// Chosen by --vouch; by default every GRF and executable.
bool is_chosen(const std::vector<std::string>& patterns, const std::string& game_path) {
    // The extension test applies only without patterns: once one is given, a GRF that matches none
    // is not chosen.
    if (patterns.empty()) {
        std::string extension = path_text(path_from_utf8(game_path).extension());
        return equals_ignore_ascii_case(extension, ".grf") ||
               equals_ignore_ascii_case(extension, ".exe");
    }
    return std::ranges::any_of(patterns, [&](const std::string& pattern) {
        return glob_matches(windows_upper_case(pattern), windows_upper_case(game_path));
    });
}

} // namespace

protocol::PatchEntry manifest_entry(const PlannedEntry& entry, const std::string& base_url) {
    switch (entry.type) {
    case PlannedEntry::Type::File:
        return {protocol::FilePatch{.id = 0,
                                    .path = entry.path,
                                    .url = url_of(base_url, entry.published_name),
                                    .hash = entry.hash,
                                    .size = entry.size,
                                    .signature = std::nullopt,
                                    .deltas = {}}};
    case PlannedEntry::Type::Grf:
        return {protocol::GrfPatch{.id = 0,
                                   .target_grf = entry.path,
                                   .patch_url = url_of(base_url, entry.published_name),
                                   .patch_hash = entry.hash,
                                   .patch_size = entry.size,
                                   .signature = std::nullopt}};
    case PlannedEntry::Type::Delete:
        break;
    }
    return {protocol::DeleteFile{.id = 0, .path = entry.path}};
}

bool ends_with_release(const Json& manifest, const std::vector<protocol::PatchEntry>& entries) {
    const Json& patches = manifest["patches"];
    if (patches.size() < entries.size())
        return false;
    std::size_t first = patches.size() - entries.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The deltas depend on what else the site holds: the files decide.
        Json published = patches[first + i];
        published.erase("id");
        published.erase("delta");
        Json released = protocol::encode_entry(entries[i]);
        released.erase("id");
        released.erase("delta");
        if (published != released)
            return false;
    }
    return true;
}

Result<Json> existing_or_new_manifest(const std::string& path, const std::string& version,
                                      const std::string& grf_layout) {
    std::error_code code;
    if (!fs::exists(fs::symlink_status(path_from_utf8(path), code))) {
        protocol::Manifest created;
        created.version = version.empty() ? today() : version;
        protocol::ManifestJson json = protocol::encode_manifest_json(created);
        // A new site's players all run a patcher that knows the in-place layout.
        json["grf_layout"] =
            grf_layout.empty() ? std::string(protocol::k_grf_layout_in_place) : grf_layout;
        return json;
    }
    QV_TRY_ASSIGN(Json manifest, load_manifest(path));
    if (!version.empty())
        manifest["version"] = version;
    if (!grf_layout.empty())
        manifest["grf_layout"] = grf_layout;
    if (!manifest.contains("file_hashes") || manifest["file_hashes"].is_null())
        manifest["file_hashes"] = Json::object();
    return manifest;
}

Result<> check_old_is_what_players_have(const Json& manifest, const ClientFiles& old_files,
                                        const std::string& old_dir) {
    for (const auto& [game_path, accepted] : manifest["file_hashes"].items()) {
        auto old_file = old_files.find(game_path);
        // A vouched file that OLD lacks is passed over: plan_release makes patches only from files
        // that OLD holds.
        if (old_file == old_files.end())
            continue;
        QV_TRY_ASSIGN(std::string hash,
                      hashing::compute_hash(old_file->second,
                                            hashing::vouched_hash_kind(path_from_utf8(game_path))));
        // One equal hash is enough, in either letter case. Values that are not strings match
        // nothing, and an empty list accepts nothing, so the file is refused.
        bool known = std::ranges::any_of(accepted, [&](const Json& value) {
            return value.is_string() && equals_ignore_ascii_case(value.get<std::string>(), hash);
        });
        if (!known)
            return fail("{} in {} is not what players have: the manifest accepts {} for it, and "
                        "its hash is {}. A patched GRF differs byte for byte from the archive the "
                        "patch was made from: start the release from the folder the last one "
                        "wrote with --players-dir",
                        game_path, old_dir, accepted.dump(), hash);
    }
    return {};
}

std::vector<std::string> files_to_vouch_for(const std::vector<std::string>& patterns,
                                            const Json& manifest, const ClientFiles& new_files,
                                            const ReleasePlan& plan) {
    // Deleted paths land in this set too, but the loop below runs over the new files only, so they
    // are not vouched for.
    std::set<std::string> changed;
    for (const PlannedEntry& entry : plan.entries)
        changed.insert(entry.path);
    std::vector<std::string> files;
    for (const auto& [game_path, file] : new_files) {
        bool vouched = manifest["file_hashes"].contains(game_path);
        bool chosen = is_chosen(patterns, game_path);
        // With no patterns, an unchanged a.grf is taken only if it has no hashes yet, and a
        // changed notes.txt only if it was vouched for before.
        if (changed.contains(game_path) ? vouched || chosen : chosen && !vouched)
            files.push_back(game_path);
    }
    return files;
}

Result<std::size_t> vouch_for(Json& manifest, const std::vector<std::string>& chosen,
                              const fs::path& updated, hashing::FileHasher& hasher,
                              ProgressLine& progress) {
    std::uint64_t total = 0, done = 0;
    for (const std::string& game_path : chosen) {
        std::error_code code;
        total += fs::file_size(updated / path_from_utf8(game_path), code);
    }
    progress.start("Hashing what players will have");
    for (const std::string& game_path : chosen) {
        fs::path player_file = updated / path_from_utf8(game_path);
        QV_TRY_ASSIGN(std::string hash,
                      hasher.hash(player_file, hashing::vouched_hash_kind(player_file)));
        // Replaces the whole list, so the old version's hashes are no longer accepted. If a later
        // file fails to hash, the replacements made so far stay in the manifest.
        manifest["file_hashes"][game_path] = Json::array({hash});
        std::error_code code;
        done += fs::file_size(player_file, code);
        progress.update(done, total);
    }
    progress.clear();
    return chosen.size();
}

Result<> check_vouched_hashes(const std::string& text, const fs::path& updated,
                              hashing::FileHasher& hasher) {
    QV_TRY_ASSIGN(protocol::Manifest decoded, protocol::decode_manifest(text));
    if (auto checked = update::verify_final_hashes(updated, &decoded, hasher); !checked)
        return fail("the check failed: the updated copy of the old client does not match the "
                    "manifest's file_hashes: {}",
                    checked.error().message());
    return {};
}

Result<> add_entries(Json& manifest, const ReleasePlan& plan,
                     const std::vector<protocol::PatchEntry>& entries, std::uint32_t first_id) {
    if (entries.size() - 1 > std::numeric_limits<std::uint32_t>::max() - first_id)
        return fail("the release's {} entries would run past the largest patch id", entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        protocol::PatchEntry numbered = entries[i];
        numbered.set_id(first_id + static_cast<std::uint32_t>(i));
        manifest["patches"].push_back(protocol::encode_entry(numbered));
        if (plan.entries[i].type == PlannedEntry::Type::Delete)
            manifest["file_hashes"].erase(plan.entries[i].path);
    }
    return {};
}

std::map<std::string, fs::path> served_files(const ReleasePlan& plan, const fs::path& site,
                                             const std::string& base_url) {
    std::map<std::string, fs::path> served;
    for (const PlannedEntry& entry : plan.entries) {
        if (entry.type == PlannedEntry::Type::Delete)
            continue;
        fs::path hosted = site / entry.published_name;
        std::error_code code;
        // The published name contains part of the content's hash, so a hosted file of that name
        // stands for the same release content.
        served[url_of(base_url, entry.published_name)] =
            fs::exists(hosted, code) ? hosted : entry.local;
    }
    return served;
}

} // namespace qv::tool
