#pragma once

#include "base/error.hpp"
#include "base/thread_pool.hpp"
#include "base/work_progress.hpp"
#include "grf/archive.hpp"
#include "grf/in_place.hpp"
#include "grf/merge.hpp"
#include "grf/patch_file.hpp"
#include "grf/rebuild.hpp"
#include "platform/files.hpp"

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qv::grf {

// The archive path with its extension replaced by "grf.backup" (appended when the name has
// none): data.grf -> data.grf.backup, patch.gpf -> patch.grf.backup.
std::filesystem::path backup_path(const std::filesystem::path& archive);

// Patch files merged into one archive one after another, in memory, and written by one rebuild:
// the archive written is byte for byte the one that applying each patch in turn (apply_grf_patch)
// gives, at the cost of one rebuild instead of one per patch.
class ArchiveMerge {
public:
    // Starts reading the archive's file table, while the first patch is read.
    explicit ArchiveMerge(std::filesystem::path archive_path);
    ~ArchiveMerge();
    ArchiveMerge(const ArchiveMerge&) = delete;
    ArchiveMerge& operator=(const ArchiveMerge&) = delete;

    // Reads the patch file and merges its deletions and additions after those of the patches
    // before it, logging each step. Before the first merge the archive is backed up (an archive
    // with entries). A failure merges nothing of this patch; the ones before stay merged.
    Result<> add(const std::filesystem::path& patch_path);
    std::size_t patch_count() const { return m_patches.size(); }

    // After a successful write, the backup (the old archive's last name) is left to `removals`
    // (the program's exit, say), so that freeing the old archive's blocks holds up neither the
    // caller nor the flushes of the files written after it. No link below `root` (the game
    // folder) is followed to it.
    void remove_backup_later(platform::DeferredRemovals& removals, std::filesystem::path root) {
        m_removals = &removals;
        m_removals_root = std::move(root);
    }

    // Writes the archive in place (grf/in_place.hpp) instead of rebuilding it: each patch's new
    // contents and table appended in turn, then one journaled switch of the header, unless the
    // compaction rule gives a patch to the rebuild. Called before the first add (no backup is
    // made: the archive's old bytes stay where they are until the switch). The journal is left
    // for finish_in_place, once the caller has recorded `completes_id` (the id of the last patch
    // merged), so that a run cut short before that undoes the switch.
    void write_in_place() { m_in_place = true; }
    void set_completes_id(std::uint32_t id) { m_completes_id = id; }
    bool writes_in_place() const { return m_in_place; }
    // After a write in place that no compaction replaced, the used end the archive had before
    // it: the bytes changed are the header's switch and those from there on (InPlaceOutcome).
    std::optional<std::uint64_t> appended_from() const { return m_appended_from; }

    // Tells the rebuild that every stored stream of the archive was checked or made when this
    // program wrote it (its hash is that of an archive it wrote): they are copied without being
    // inflated again.
    void old_entries_checked() { m_old_entries = OldEntries::Checked; }

    // Whether the archive just written (as told to WrittenBytes) has a hash the caller vouches
    // for.
    using Vouched = std::function<bool()>;

    // Rebuilds the archive from the merged table into a temporary file renamed over it, logs the
    // report of each patch and removes the backup; when the rebuild fails, the backup is put back.
    // `written` is told every byte of the new archive, in order.
    //
    // With `vouched`, old entries not known to be checked are first copied without inflating
    // them, and the archive so written is renamed into place only when `vouched()`, asked once
    // `written` has heard its every byte, says its hash is one the caller vouches for (a damaged
    // old stream cannot give such a hash). When it says no, the archive is written once more with
    // every old entry checked, and `written` hears that archive from its first byte.
    //
    // With `ready`, the archive written is renamed into place only when `ready()`, asked last,
    // succeeds; its error fails the write, which leaves the old archive as it was.
    Result<> write(const WorkProgress& progress = {}, const WrittenBytes& written = {},
                   const Vouched& vouched = {}, const Acceptance& ready = {});

    // Whether every stored stream of the archive written was checked or made by this program
    // (false for an archive whose old entries were copied on the strength of its hash alone).
    bool wrote_checked_streams() const { return m_checked_streams; }

private:
    struct Reading;
    struct Merged {
        GrfPatchFile patch;
        std::vector<std::string> names;
        MergeCounts counts;
        std::uint32_t file_count = 0; // entries after this patch
    };

    Result<GrfArchive*> archive();
    Result<> write_in_place(const GrfArchive& archive, const Acceptance& ready);
    Result<> rebuild(const GrfArchive& archive, const WorkProgress& progress,
                     const WrittenBytes& written, const Vouched& vouched, const Acceptance& ready);
    void remove_backup();
    static void log_backup_removal(const std::filesystem::path& backup,
                                   const std::error_code& code);

    std::filesystem::path m_archive_path;
    std::filesystem::path m_backup_path;
    std::unique_ptr<Reading> m_reading;
    std::optional<Result<GrfArchive>> m_archive;
    std::vector<const PatchFileEntry*> m_patched;
    std::deque<Merged> m_patches; // a deque: m_patched points into the patches it holds
    bool m_backup_created = false;
    platform::DeferredRemovals* m_removals = nullptr;
    std::filesystem::path m_removals_root;
    OldEntries m_old_entries = OldEntries::Check;
    bool m_checked_streams = false;
    bool m_in_place = false;
    std::uint32_t m_completes_id = 0;
    std::optional<std::uint64_t> m_appended_from;
    std::vector<GrfEntry> m_entries_before; // the table before the first patch, when in place
    ThreadPool m_reader{1};                 // last: joined first
};

// Merges the patch file at `patch_path` into the archive at `archive_path`: deletions, then
// additions, then a rebuild into a temporary file renamed over the archive. The archive is
// backed up first and restored from the backup when the rebuild fails. `progress` follows the
// rebuild.
Result<> apply_grf_patch(const std::filesystem::path& archive_path,
                         const std::filesystem::path& patch_path,
                         const WorkProgress& progress = {});

} // namespace qv::grf
