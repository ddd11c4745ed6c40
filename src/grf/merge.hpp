#pragma once

#include "base/error.hpp"
#include "grf/archive.hpp"
#include "grf/patch_file.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qv::grf {

// What a merge did, for the report.
struct MergeCounts {
    std::uint32_t deleted = 0;
    std::uint32_t not_found = 0;
    std::uint32_t updated = 0;
    std::uint32_t added = 0;
};

// The archive names of the patch's files (EUC-KR, "\\" separators); fails for a path that cannot
// be stored as one (empty, or holding a zero byte), so the writer never makes an entry its own
// reader cannot read back.
Result<std::vector<std::string>> patch_entry_names(const GrfPatchFile& patch);

// Applies the patch to the entry list, logging each step: deletions first (every entry of each
// name, in patch order), then each file updates the first entry of its name or is appended.
// `names` are patch_entry_names(patch). `patched` runs beside `entries`: for each entry, the patch
// file whose content it takes, or nullptr where the archive's own content stays. Every entry named
// by one of the patch's files takes the first file of that name; the others keep what they had,
// so that patches merged one after another into the same lists give what applying each to the
// archive written by the one before gives.
void merge_patch(const GrfPatchFile& patch, const std::vector<std::string>& names,
                 std::vector<GrfEntry>& entries, std::vector<const PatchFileEntry*>& patched,
                 MergeCounts& counts);

} // namespace qv::grf
