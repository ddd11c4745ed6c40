#pragma once

#include "base/error.hpp"
#include "hashing/file_hasher.hpp"
#include "manifest_file.hpp"
#include "progress_line.hpp"
#include "protocol/manifest.hpp"
#include "release_plan.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qv::tool {

// What a release does to the manifest.

// The manifest at `path`, or a new one labelled `version` (default: today's date) when there is
// none; `version`, when given, relabels an existing one.
// The manifest at `path`, or a new one (GRF layout in place unless `grf_layout` says otherwise).
// A `version` or `grf_layout` given replaces the manifest's.
Result<Json> existing_or_new_manifest(const std::string& path, const std::string& version,
                                      const std::string& grf_layout = {});

// The URL of the file `name` of the site served at `base_url`.
std::string url_of(const std::string& base_url, const std::string& name);
// The last segment of a URL's path: the name of its file on the site.
std::string last_segment(const std::string& url);
// The manifest entry of a planned one, its id still 0.
protocol::PatchEntry manifest_entry(const PlannedEntry& entry, const std::string& base_url);

// Whether the manifest's last entries are these already, whatever their ids (a release run a
// second time).
bool ends_with_release(const Json& manifest, const std::vector<protocol::PatchEntry>& entries);

// A patched archive is not byte for byte the archive its patch was made from, so a release must
// start from what players have: each file the manifest vouches for already must be in a state it
// accepts. The error names the file and the folder to start from instead.
Result<> check_old_is_what_players_have(const Json& manifest, const ClientFiles& old_files,
                                        const std::string& old_dir);

// Appends the release's entries to the manifest with ids from `first_id` on, and drops the hashes
// of deleted files.
Result<> add_entries(Json& manifest, const ReleasePlan& plan,
                     const std::vector<protocol::PatchEntry>& entries, std::uint32_t first_id);

// What each URL of the release serves: the copy already in `site` if there is one, else the file
// to publish.
std::map<std::string, std::filesystem::path> served_files(const ReleasePlan& plan,
                                                          const std::filesystem::path& site,
                                                          const std::string& base_url);

// What this release vouches for: each file `patterns` choose ("*", "?"; by default every GRF and
// executable) that the manifest holds no hashes for yet, and each file it changes that the
// manifest vouched for or that is chosen (its old hashes are stale). Files it leaves alone keep
// the hashes they have.
std::vector<std::string> files_to_vouch_for(const std::vector<std::string>& patterns,
                                            const Json& manifest, const ClientFiles& new_files,
                                            const ReleasePlan& plan);

// Vouches for each chosen file with the hash a player has once patched: the updated copy's (for a
// patched GRF, OLD's archive with the patch applied). Returns how many.
Result<std::size_t> vouch_for(Json& manifest, const std::vector<std::string>& chosen,
                              const std::filesystem::path& updated, hashing::FileHasher& hasher,
                              ProgressLine& progress);

// The players' patcher's final check of the manifest `text`, over the updated copy.
Result<> check_vouched_hashes(const std::string& text, const std::filesystem::path& updated,
                              hashing::FileHasher& hasher);

} // namespace qv::tool
