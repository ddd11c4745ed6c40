#pragma once

#include "base/error.hpp"
#include "base/work_progress.hpp"
#include "grf/archive.hpp"
#include "grf/patch_file.hpp"

#include <filesystem>
#include <functional>
#include <span>

namespace qv::grf {

// The archive path with its extension replaced by "grf.tmp" (appended when the name has none):
// data.grf -> data.grf.tmp, patch.gpf -> patch.grf.tmp.
std::filesystem::path temporary_path(const std::filesystem::path& archive);

// Told every byte of a new archive as it is written, in the order of the file.
using WrittenBytes = std::function<void(std::span<const std::uint8_t>)>;

// How the stored streams of an archive's old entries are taken by a rebuild: inflated to check
// them (a damaged one fails the rebuild), or as they are: for an archive whose every stream this
// program checked or made when it wrote it, or for a rebuild whose caller accepts the archive
// written only when its hash is one it vouches for (see Acceptance).
enum class OldEntries { Check, Checked, Vouched };

// Asked once every byte of the new archive has been written (and told to WrittenBytes), before
// it is flushed and renamed into place; an error it returns fails the rebuild, which leaves the
// old archive as it was.
using Acceptance = std::function<Result<>()>;

// Writes a complete archive holding `entries` in order to the temporary path and renames it over
// `archive_path`. An entry's content comes from `patched[i]` when it is set (compressed at level
// 6), otherwise from the entry's stored stream in the file at `archive_path`, which is checked
// as `old_entries` says and then copied as it is. The patch contents are compressed first, so that
// sizes that do not fit the format's 32-bit fields, and an archive larger than the folder's free
// space, are refused before anything is written. The file is written front to back, each byte
// once, and `written` is told of each; then `accept`, when set, decides whether it is renamed.
// A failure leaves the temporary file behind. `progress` hears of the entries' bytes as they are
// written.
Result<> write_grf(const std::filesystem::path& archive_path, const GrfHeader& header,
                   std::span<const GrfEntry> entries,
                   std::span<const PatchFileEntry* const> patched,
                   OldEntries old_entries = OldEntries::Check, const WorkProgress& progress = {},
                   const WrittenBytes& written = {}, const Acceptance& accept = {});

} // namespace qv::grf
