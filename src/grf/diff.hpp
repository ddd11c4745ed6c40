#pragma once

#include "base/error.hpp"
#include "base/work_progress.hpp"

#include <cstddef>
#include <filesystem>

namespace qv::grf {

// What a diff put into its patch.
struct DiffCounts {
    std::size_t unchanged = 0;
    std::size_t changed = 0; // content or flags differ
    std::size_t added = 0;
    std::size_t deleted = 0;
};

// Writes (atomically) the patch file that turns the archive at `old_path` into one with exactly
// the entries of the archive at `new_path`: each entry of NEW whose content (inflated) or flags
// differ from OLD's entry of that name, or that OLD lacks, goes into "files" with NEW's content
// and flags; each name of OLD that NEW lacks into "delete". A name OLD holds more than once and
// NEW keeps is deleted and added again. Names are compared as stored bytes; entries with equal
// stored bytes and flags are equal without inflating. Fails, writing nothing, for a damaged
// archive, a name NEW holds twice, or a name that a patch cannot express (its bytes do not come
// back unchanged from the patch path). Memory stays bounded by the largest entry. `progress`
// counts NEW's stored bytes as its entries are compared.
Result<DiffCounts> write_grf_diff(const std::filesystem::path& old_path,
                                  const std::filesystem::path& new_path,
                                  const std::filesystem::path& patch_path,
                                  const WorkProgress& progress = {});

} // namespace qv::grf
