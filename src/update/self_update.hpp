#pragma once

#include "base/error.hpp"
#include "update/progress.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace qv::update {

// The patcher replaces itself through a "file" entry named like its own executable: the
// download goes to "<stem>_new.exe" beside the target, the running executable moves to
// "<stem>_old.exe", the download takes its name, and the next start removes the old copy.

// For a target with the running executable's file name (ASCII case-insensitive, any folder),
// the temporary path to download to; nullopt for an ordinary file.
std::optional<std::filesystem::path> self_update_download_path(const std::filesystem::path& target);
// Whether `target` has the running executable's file name, the same way, without a word to the log.
bool is_self_update_target(const std::filesystem::path& target);

// The "_new.exe" / "_old.exe" siblings of a path ("patcher" when the stem is unusable).
std::filesystem::path sibling_with_suffix(const std::filesystem::path& path, const char* suffix);

// Puts the verified download in place of the target, moving the target to its old-copy name.
Result<> install_self_update(const std::filesystem::path& target,
                             const std::filesystem::path& temporary, UpdateProgress& progress);

struct CleanupOutcome {
    std::filesystem::path path;
    std::optional<Error> error; // nullopt: removed
};

// Removes the old copy left by an earlier self-update; nullopt when there was none.
std::optional<CleanupOutcome> cleanup_old_patcher();

} // namespace qv::update
