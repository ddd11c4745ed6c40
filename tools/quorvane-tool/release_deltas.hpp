#pragma once

// The binary deltas of a release's "file" entries: for each changed file, a delta from each of
// the versions players may hold (the old client's, and those the site's earlier client indexes
// list, newest first), made with zstd's reference prefix and a window over the whole file, as
// update/delta.hpp applies them. Executables are taken canonical (key bytes zeroed), as players'
// patchers read theirs.

#include "base/error.hpp"
#include "hosted_files.hpp"
#include "progress_line.hpp"
#include "protocol/manifest.hpp"
#include "release_plan.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qv::tool {

// How many earlier versions of a file get a delta, by default.
inline constexpr std::size_t k_default_delta_versions = 3;
// A delta is published only when it is smaller than this share of the compressed whole file.
inline constexpr double k_delta_worth_share = 0.6;
// Files (or versions they start from) above this size get no delta: the patcher holds the
// version it starts from in memory.
inline constexpr std::uint64_t k_max_delta_file_size = 512ull * 1024 * 1024;

struct MadeDelta {
    std::string from;            // the hash of the version it starts from, as the check takes it
    std::filesystem::path local; // the delta, staged
    std::string hash;            // of the delta
    std::uint64_t size = 0;
    std::string published_name; // under the site, carrying its hash
};

// Game path -> its deltas, most recent starting version first.
using ReleaseDeltas = std::map<std::string, std::vector<MadeDelta>>;

struct DeltaSources {
    const ClientFiles* old_files = nullptr;
    std::filesystem::path site; // its earlier client indexes and their blobs
    std::filesystem::path staging;
    std::size_t versions = k_default_delta_versions;
    HostedFiles* hosted = nullptr; // whether a blob still holds what its index says
    ProgressLine* progress = nullptr;
};

// Whether this build makes deltas (the Windows build has no zstd).
bool deltas_available();

// The deltas worth publishing for the plan's "file" entries.
Result<ReleaseDeltas> make_release_deltas(const ReleasePlan& plan, const DeltaSources& sources);

// The manifest's "delta" list of the entry for `path`.
void attach_deltas(protocol::PatchEntry& entry, const ReleaseDeltas& deltas,
                   const std::string& base_url);

// Puts each delta on the site under its hashed name, unless it is there already. Returns how
// many it wrote.
Result<std::size_t> publish_deltas(const ReleaseDeltas& deltas, const std::filesystem::path& site,
                                   HostedFiles& hosted);

// Adds what each delta's URL serves (the site's copy, else the staged delta) for the check.
void add_served_deltas(std::map<std::string, std::filesystem::path>& served,
                       const ReleaseDeltas& deltas, const std::filesystem::path& site,
                       const std::string& base_url);

} // namespace qv::tool
