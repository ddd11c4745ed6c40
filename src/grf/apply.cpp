/*
 * Merges patch files into a GRF archive in memory and writes the result once, either by a rebuild
 * into a new file or in place. The constructor hands the reading of the archive to a pool thread,
 * and the first add to parse its patch collects what was read. Each add changes the entry table
 * and m_patched together; write turns both into the archive on disk, so the adds come first, in
 * the order of the patches. m_backup_created says whether the backup still has to be dealt with:
 * write settles it on success and on failure, the destructor when write was never reached.
 */
#include "grf/apply.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"

#include <algorithm>
#include <future>
#include <optional>
#include <string>

namespace qv::grf {

namespace {

// Built by appending, since the character takes more than one byte in UTF-8 and std::string's
// count-and-character constructor repeats single bytes.
const std::string k_rule = [] {
    std::string rule;
    for (int i = 0; i < 55; ++i)
        rule += "\u2550";
    return rule;
}();

// The numbers are those saved when the patch was merged, not those of the finished archive: with
// two patches merged, the first report gives the total as it stood before the second.
void log_report(const std::filesystem::path& archive_path, const MergeCounts& counters,
                std::uint32_t file_count) {
    QV_LOG_INFO(k_grf_target, "{}", k_rule);
    QV_LOG_INFO(k_grf_target, "\u2713 GRF PATCHING COMPLETED SUCCESSFULLY");
    QV_LOG_INFO(k_grf_target, "{}", k_rule);
    QV_LOG_INFO(k_grf_target, "Target GRF: {}", path_text(archive_path));
    QV_LOG_INFO(k_grf_target, "Operations performed:");
    QV_LOG_INFO(k_grf_target, "  - Deleted: {} files", counters.deleted);
    QV_LOG_INFO(k_grf_target, "  - Not found (skipped): {} files", counters.not_found);
    QV_LOG_INFO(k_grf_target, "  - Updated: {} files", counters.updated);
    QV_LOG_INFO(k_grf_target, "  - Added: {} new files", counters.added);
    QV_LOG_INFO(k_grf_target, "Final GRF contains {} total files", file_count);
    QV_LOG_INFO(k_grf_target, "{}", k_rule);
}

// Copies the archive to the backup path as a hard link where possible (no data is copied; the
// archive itself is only ever replaced by rename, never changed in place).
Result<> create_backup(const std::filesystem::path& archive, const std::filesystem::path& backup) {
    return platform::hard_link_or_copy(archive, backup); // replaces a stale backup
}

// Puts the backup back in place of the archive, so that the backup name is gone afterwards
// (renaming a hard link over another name of the same file changes nothing).
Result<> restore_backup(const std::filesystem::path& archive, const std::filesystem::path& backup) {
    // A backup that is still a link to the archive (its replacement never took place) only needs
    // its name removed; renaming it would wait for whoever holds the archive.
    std::error_code code;
    // When the comparison itself fails (a missing file, say) it yields false, and the rename below
    // then reports the real error. Failing to remove the extra name is not an error: the archive
    // is already the old one.
    if (std::filesystem::equivalent(archive, backup, code)) {
        std::filesystem::remove(backup, code);
        return {};
    }
    QV_TRY(platform::rename_replace(backup, archive));
    std::error_code ignored;
    std::filesystem::remove(backup, ignored);
    return {};
}

} // namespace

std::filesystem::path backup_path(const std::filesystem::path& archive) {
    return std::filesystem::path(archive).replace_extension("grf.backup");
}

// The archive read on a thread of its own while the first patch is parsed; its log records are
// kept back and written after the patch's, as if it had been read in turn.
struct ArchiveMerge::Reading {
    // Both results travel through the future, so the reading thread touches no member of the
    // merge.
    struct Done {
        std::vector<log::HeldRecord> records;
        Result<GrfArchive> archive;
    };
    std::future<Done> done;
};

// The task can be submitted here because every member, m_reader included, is constructed before
// the body runs. It captures the path by value and needs nothing else of the object.
ArchiveMerge::ArchiveMerge(std::filesystem::path archive_path)
    : m_archive_path(std::move(archive_path)), m_backup_path(backup_path(m_archive_path)),
      m_reading(std::make_unique<Reading>()) {
    m_reading->done = m_reader.submit([path = m_archive_path] {
        std::optional<Result<GrfArchive>> archive;
        auto records = log::hold_records([&] { archive = read_grf(path); });
        return Reading::Done{.records = std::move(records), .archive = std::move(*archive)};
    });
}

// A merge that is never written leaves the archive as it was; only the backup link goes.
ArchiveMerge::~ArchiveMerge() {
    // The future is still valid only if archive() never took its result, as when the merge is
    // dropped before an add got that far.
    if (m_reading && m_reading->done.valid())
        m_reading->done.wait();
    if (m_backup_created)
        remove_backup();
}

// The first call blocks until the reader is done. A future gives its result once, so it is kept in
// m_archive, errors included, and later calls return the same pointer or the same error. Callers
// change the table through that pointer.
Result<GrfArchive*> ArchiveMerge::archive() {
    if (!m_archive) {
        Reading::Done read = m_reading->done.get();
        log::write_held(read.records);
        m_archive = std::move(read.archive);
        // A rebuild writes just the entries that were parsed. If the header declares 10 and 8
        // could be read, going on would silently drop the other two, so add and write both fail
        // instead.
        if (*m_archive && !(*m_archive)->table_complete)
            m_archive = fail("The file table of {} does not hold exactly the {} entries its "
                             "header declares; the archive is left as it is",
                             path_text(m_archive_path), (*m_archive)->header.file_count);
    }
    if (!*m_archive)
        return std::unexpected(m_archive->error());
    return &**m_archive;
}

// Each step that returns an error comes before the patch is stored, which is what keeps a failed
// patch out of the merge. The patch is parsed before archive() is called, so that the wait for the
// reader overlaps with that work.
Result<> ArchiveMerge::add(const std::filesystem::path& patch_path) {
    QV_LOG_INFO(k_grf_target, "Applying patch {} to GRF {}", path_text(patch_path),
                path_text(m_archive_path));
    QV_TRY_ASSIGN(GrfPatchFile patch, read_grf_patch_file(patch_path));
    QV_LOG_INFO(k_grf_target, "Patch contains {} file(s) to add/update and {} file(s) to delete",
                patch.files.size(), patch.deletions.size());
    QV_TRY_ASSIGN(std::vector<std::string> names, patch_entry_names(patch));
    QV_TRY_ASSIGN(GrfArchive * archive, archive());

    // The old table must be copied now, because merge_patch below changes archive->entries and
    // write_in_place needs the state before the first patch.
    if (m_patches.empty() && m_in_place) {
        m_entries_before = archive->entries;
    } else if (m_patches.empty()) {
        // Without a backup m_backup_created stays false, and a failed write then returns its error
        // without trying to restore anything.
        if (!archive->entries.empty()) {
            QV_TRY(create_backup(m_archive_path, m_backup_path));
            m_backup_created = true;
            QV_LOG_INFO(k_grf_target, "Created backup: {}", path_text(m_backup_path));
        } else {
            QV_LOG_INFO(k_grf_target, "Patching empty GRF, skipping backup");
        }
    }
    // Stored first, merged second: merge_patch fills m_patched with pointers to the patch's files,
    // which must refer to the object that lives as long as the merge.
    Merged& merged = m_patches.emplace_back(Merged{
        .patch = std::move(patch), .names = std::move(names), .counts = {}, .file_count = 0});
    merge_patch(merged.patch, merged.names, archive->entries, m_patched, merged.counts);
    merged.file_count = static_cast<std::uint32_t>(archive->entries.size());
    return {};
}

// Static, and given the path, because the deferred removal can call it after the merge is
// destroyed.
void ArchiveMerge::log_backup_removal(const std::filesystem::path& backup,
                                      const std::error_code& code) {
    if (code == std::errc::no_such_file_or_directory)
        return; // gone with its folder (a test's) or removed by the next run
    if (code)
        QV_LOG_WARN(k_grf_target, "Failed to delete backup file {}: {}", path_text(backup),
                    platform::error_text(code));
    else
        QV_LOG_INFO(k_grf_target, "Deleted backup file: {}", path_text(backup));
}

// The flag is cleared before the attempt, so a failed deletion is logged once and not repeated by
// the destructor.
void ArchiveMerge::remove_backup() {
    m_backup_created = false;
    std::error_code code;
    std::filesystem::remove(m_backup_path, code);
    log_backup_removal(m_backup_path, code);
}

// Chooses between one write and two. Without `vouched`, with streams already known to be checked,
// or with no old entries left, a single write under m_old_entries is enough. Otherwise the quick
// copy is tried first, and the checked one follows only if its hash is refused.
Result<> ArchiveMerge::rebuild(const GrfArchive& archive, const WorkProgress& progress,
                               const WrittenBytes& written, const Vouched& vouched,
                               const Acceptance& ready) {
    m_checked_streams = true;
    // A null in m_patched marks an entry kept from the old archive; the others point to the patch
    // file that supplies the contents.
    bool has_old_entries =
        std::ranges::any_of(m_patched, [](const PatchFileEntry* p) { return p == nullptr; });
    if (!vouched || m_old_entries == OldEntries::Checked || !has_old_entries)
        return write_grf(m_archive_path, archive.header, archive.entries, m_patched, m_old_entries,
                         progress, written, ready);
    bool rejected = false;
    // `rejected` separates a refused hash from the other failures. A full disk or an error from
    // `ready` leaves it false, and that error is returned without a second write.
    auto accept = [&]() -> Result<> {
        if (!vouched()) {
            rejected = true;
            return fail("The archive written does not have a vouched hash");
        }
        return ready ? ready() : Result<>{};
    };
    QV_LOG_INFO(k_grf_target,
                "The old entries of {} are copied as they are: the archive written takes its "
                "place only with a hash the manifest vouches for",
                path_text(m_archive_path));
    m_checked_streams = false;
    auto rebuilt = write_grf(m_archive_path, archive.header, archive.entries, m_patched,
                             OldEntries::Vouched, progress, written, accept);
    if (rebuilt || !rejected)
        return rebuilt;
    QV_LOG_WARN(k_grf_target,
                "{} rebuilt from its entries as they are does not have a hash the manifest "
                "vouches for; it is rebuilt again with every entry checked",
                path_text(m_archive_path));
    m_checked_streams = true;
    // `ready` is passed here rather than `accept`: the hash is not asked about again, since every
    // old entry is now checked by itself.
    return write_grf(m_archive_path, archive.header, archive.entries, m_patched, OldEntries::Check,
                     progress, written, ready);
}

// The patches are passed as pointers into m_patches, in merge order, and the table as it was
// before the first of them. Streams written this way are not reported as checked.
Result<> ArchiveMerge::write_in_place(const GrfArchive& archive, const Acceptance& ready) {
    m_checked_streams = false;
    std::vector<InPlacePatch> patches;
    for (const Merged& merged : m_patches)
        patches.push_back({.patch = &merged.patch, .names = &merged.names});
    GrfArchive before{.header = archive.header, .entries = m_entries_before};
    QV_TRY_ASSIGN(InPlaceOutcome outcome, apply_in_place(m_archive_path, before, patches,
                                                         {.completes_id = m_completes_id,
                                                          .ready = ready,
                                                          .old_entries = m_old_entries}));
    m_appended_from = outcome.appended_from;
    return {};
}

// The adds change the table but not the header, so the count is brought up to date here, before
// either way of writing reads it.
Result<> ArchiveMerge::write(const WorkProgress& progress, const WrittenBytes& written,
                             const Vouched& vouched, const Acceptance& ready) {
    QV_TRY_ASSIGN(GrfArchive * archive, archive());
    archive->header.file_count = static_cast<std::uint32_t>(archive->entries.size());
    QV_LOG_INFO(k_grf_target, "Writing patched GRF to disk...");
    QV_LOG_INFO(k_grf_target, "  Total files in GRF after patching: {}",
                archive->header.file_count);

    auto rebuilt = m_in_place ? write_in_place(*archive, ready)
                              : rebuild(*archive, progress, written, vouched, ready);
    if (rebuilt) {
        // Reports wait for the write to succeed, as each of them announces a completed patch.
        for (const Merged& merged : m_patches)
            log_report(m_archive_path, merged.counts, merged.file_count);
        // Clearing the flag hands the backup over to `removals`; left set, it would make the
        // destructor delete the file at once. The callback owns a copy of the path because it may
        // outlive this merge.
        if (m_backup_created && m_removals != nullptr) {
            m_backup_created = false;
            m_removals->add(m_removals_root, m_backup_path,
                            [backup = m_backup_path](const std::error_code& code) {
                                log_backup_removal(backup, code);
                            });
        } else if (m_backup_created) {
            remove_backup();
        }
        return {};
    }

    const Error& error = rebuilt.error();
    QV_LOG_ERROR(k_grf_target, "Failed to write GRF: {}", error);
    if (!m_backup_created)
        return rebuilt;
    m_backup_created = false;
    QV_LOG_INFO(k_grf_target, "Restoring from backup: {}", path_text(m_backup_path));
    auto restored = restore_backup(m_archive_path, m_backup_path);
    if (restored) {
        QV_LOG_INFO(k_grf_target, "Successfully restored from backup");
        // A successful restore does not turn the write into a success: the caller still gets the
        // error that stopped it.
        return rebuilt;
    }
    QV_LOG_ERROR(k_grf_target, "Failed to restore backup: {}", restored.error());
    return fail_wrapping(error, fmt::format("GRF patching failed and backup restoration failed: {} "
                                            "/ {}",
                                            error, restored.error()));
}

// With no `vouched`, old entries are checked during the rebuild. If add fails, write is skipped
// and the merge's destructor cleans up.
Result<> apply_grf_patch(const std::filesystem::path& archive_path,
                         const std::filesystem::path& patch_path, const WorkProgress& progress) {
    ArchiveMerge merge(archive_path);
    QV_TRY(merge.add(patch_path));
    return merge.write(progress);
}

} // namespace qv::grf
