#pragma once

#include "base/error.hpp"
#include "base/work_progress.hpp"
#include "grf/archive.hpp"
#include "grf/patch_file.hpp"

#include <filesystem>
#include <span>

namespace qv::grf {

// The archive path with its extension replaced by "grf.tmp" (appended when the name has none):
// data.grf -> data.grf.tmp, patch.gpf -> patch.grf.tmp.
std::filesystem::path temporary_path(const std::filesystem::path& archive);

// Writes a complete archive holding `entries` in order to the temporary path and renames it over
// `archive_path`. An entry's content comes from `patched[i]` when it is set (compressed at level
// 6), otherwise from the entry's stored stream in the file at `archive_path`, which is inflated
// to check it and then copied as it is. Sizes that do not fit the format's 32-bit fields are
// refused before anything is written. A failure leaves the temporary file behind. `progress`
// hears of the entries' bytes as they are written.
Result<> write_grf(const std::filesystem::path& archive_path, const GrfHeader& header,
                   std::span<const GrfEntry> entries,
                   std::span<const PatchFileEntry* const> patched,
                   const WorkProgress& progress = {});

} // namespace qv::grf
