#pragma once

#include "protocol/manifest.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qv::update {

// The most bytes of archive patches one rebuild merges: their contents are held in memory until
// it is written.
inline constexpr std::uint64_t k_max_merged_patch_bytes = 256ull * 1024 * 1024;

// The pending entries grouped into the steps of a run, each a list of positions in `entries`:
// an entry alone, or the "grf" entries for one archive that no entry between them touches (no
// "file" or "delete" entry of the archive's path), up to k_max_merged_patch_bytes of patches,
// merged by one rebuild. A step runs at the place of its first entry (the entries between run
// after it, while the downloads ahead of the run bring their files), so the steps come in the
// order of their first entries, and every step's entries in manifest order.
std::vector<std::vector<std::size_t>>
plan_steps(std::span<const protocol::PatchEntry> entries,
           std::uint64_t max_merged_bytes = k_max_merged_patch_bytes);

// Whether no entry after `entries[index]` writes or removes the path it touches: what that entry
// leaves there is what the whole run leaves.
bool touches_last(std::span<const protocol::PatchEntry> entries, std::size_t index);

} // namespace qv::update
