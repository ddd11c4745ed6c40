#pragma once

#include "base/error.hpp"
#include "progress_line.hpp"
#include "release_plan.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace qv::tool {

// What the check of a release works with.
struct ReleaseCheckInput {
    const ClientFiles* old_files = nullptr;
    const ClientFiles* new_files = nullptr;
    std::string manifest_text;    // with the release's entries
    std::uint32_t applied_id = 0; // the highest id before them: where players stand
    std::map<std::string, std::filesystem::path> site; // URL -> the file served there
    std::filesystem::path work;                        // an empty folder for the copy of OLD
    ProgressLine* progress = nullptr;
};

// Copies OLD into `work`, brings the copy up to date with the patcher's own patch run from the
// site's files alone (no network), and compares it with NEW: the same files, GRFs holding the
// same entries with the same content and flags, every other file byte for byte. The error says
// what differs. Returns the updated copy.
Result<std::filesystem::path> check_release(const ReleaseCheckInput& input);

} // namespace qv::tool
