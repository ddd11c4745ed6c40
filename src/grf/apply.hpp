#pragma once

#include "base/error.hpp"
#include "base/work_progress.hpp"
#include "grf/archive.hpp"
#include "grf/patch_file.hpp"

#include <filesystem>

namespace qv::grf {

// The archive path with its extension replaced by "grf.backup" (appended when the name has
// none): data.grf -> data.grf.backup, patch.gpf -> patch.grf.backup.
std::filesystem::path backup_path(const std::filesystem::path& archive);

// Merges the patch file at `patch_path` into the archive at `archive_path`: deletions, then
// additions, then a rebuild into a temporary file renamed over the archive. The archive is
// backed up first and restored from the backup when the rebuild fails. `progress` follows the
// rebuild.
Result<> apply_grf_patch(const std::filesystem::path& archive_path,
                         const std::filesystem::path& patch_path,
                         const WorkProgress& progress = {});

} // namespace qv::grf
