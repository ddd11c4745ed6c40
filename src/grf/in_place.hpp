#pragma once

#include "base/error.hpp"
#include "grf/archive.hpp"
#include "grf/patch_file.hpp"
#include "grf/rebuild.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv::grf {

// Patching an archive in place: each patch's new and replaced contents are appended after the
// archive's used end (the end of its table or of its last entry's data, whichever is later), then
// the patch's new file table, and only then is the header switched to that table by one small
// write of its offset and count fields. The old table and data are never touched before the
// switch, and the game reads the archive through its table, so the bytes of replaced and deleted
// entries (and of earlier tables) are dead but harmless.
//
// The switch is journaled: once the appended bytes are flushed, a journal beside the archive
// records the archive's size before them, its header before and after, and the id of the last
// patch the switch completes; it is flushed, the header written and flushed, and the journal
// removed last by the caller (finish_in_place) once it has recorded that id, so that a run cut
// short anywhere finds either no journal and the old or new archive, or a journal that tells it
// which of the two to keep.
//
// The archive after a patch is a function of the archive before and the patch alone: a run that
// applies several patches appends each one's data and table in turn and switches once, which
// gives the bytes that switching after each would give.

// The journal's name: the archive's with the extension "grf.journal".
std::filesystem::path journal_path(const std::filesystem::path& archive);

// A patch whose dead bytes would pass 1/k_dead_share_denominator of the archive is applied by a
// full rebuild instead (compaction). A third rather than a quarter: a rebuild writes the live
// bytes once per share of dead bytes gathered, (1 - s) / s rebuilt bytes per dead byte, 2 for a
// third against 3 for a quarter, for an archive at most 1.5 times its live size instead of 1.33.
inline constexpr std::uint64_t k_dead_share_denominator = 3;

// One patch as the in-place writer takes it: its parsed file and the archive names of its files
// (patch_entry_names).
struct InPlacePatch {
    const GrfPatchFile* patch = nullptr;
    const std::vector<std::string>* names = nullptr;
};

// The header's bytes a switch rewrites: the table offset, skip (unchanged) and raw count.
inline constexpr std::uint64_t k_switch_at = 30;
inline constexpr std::uint64_t k_switch_size = 12;

// How the patches of one run were applied: for each, whether the rule gave it to the rebuild;
// and, when none did, where the archive's bytes changed: the switch's k_switch_size bytes at
// k_switch_at and every byte from `appended_from` (the used end before the run) to its end, its
// size then whatever it is now.
struct InPlaceOutcome {
    std::vector<bool> compacted;
    std::optional<std::uint64_t> appended_from;
};

struct InPlaceOptions {
    // Written into the journal: the id of the last patch the switch completes (see
    // recover_in_place).
    std::uint32_t completes_id = 0;
    // Asked once, after every byte is written and before the first switch (the header's or a
    // compaction's rename); its error leaves the archive as it was.
    Acceptance ready;
    // How a compaction's rebuild takes the old entries' streams.
    OldEntries old_entries = OldEntries::Check;
};

// Applies `patches` in turn to the archive at `archive_path`, whose file table is `archive`
// (read_grf of it, with a complete table). The journal is left for finish_in_place. Nothing is
// logged of the merges themselves: the caller did when it read the patches.
Result<InPlaceOutcome> apply_in_place(const std::filesystem::path& archive_path,
                                      const GrfArchive& archive,
                                      std::span<const InPlacePatch> patches,
                                      const InPlaceOptions& options = {});

// Removes the journal of a switch that is complete and recorded.
Result<> finish_in_place(const std::filesystem::path& archive_path);

// Finds the journal of an archive changed in place by a run cut short and settles it before
// anything else reads the archive: the new archive is kept when its header is written whole and
// `applied_id` (the highest patch id recorded as applied) has reached the journal's id; otherwise
// the switch is undone (the old header written back, the appended bytes cut off). A journal that
// does not parse, names another file or holds sizes or headers that do not fit the archive is
// refused with an error that says so, and nothing is written from it (the journal is removed: the
// archive is left to the final check of the vouched hashes and its repair). Returns whether a
// journal was found.
Result<bool> recover_in_place(const std::filesystem::path& archive_path, std::uint32_t applied_id);

} // namespace qv::grf
