#include "grf/apply.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "grf/merge.hpp"
#include "grf/rebuild.hpp"
#include "platform/files.hpp"

#include <future>
#include <optional>
#include <string>

namespace qv::grf {

namespace {

const std::string k_rule = [] {
    std::string rule;
    for (int i = 0; i < 55; ++i)
        rule += "\u2550";
    return rule;
}();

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
    QV_TRY(platform::rename_replace(backup, archive));
    std::error_code ignored;
    std::filesystem::remove(backup, ignored);
    return {};
}

struct ArchiveReading {
    std::vector<log::HeldRecord> records;
    Result<GrfArchive> archive;
};

// Reads the archive on a thread of its own while the patch is parsed, keeping back its log
// records, which are written after the patch's as if it had been read in turn.
std::future<ArchiveReading> start_reading(const std::filesystem::path& archive_path) {
    return std::async(std::launch::async | std::launch::deferred, [archive_path] {
        std::optional<Result<GrfArchive>> archive;
        auto records = log::hold_records([&] { archive = read_grf(archive_path); });
        return ArchiveReading{.records = std::move(records), .archive = std::move(*archive)};
    });
}

Result<GrfArchive> finish_reading(std::future<ArchiveReading>& reading) {
    ArchiveReading read = reading.get();
    log::write_held(read.records);
    return std::move(read.archive);
}

} // namespace

std::filesystem::path backup_path(const std::filesystem::path& archive) {
    return std::filesystem::path(archive).replace_extension("grf.backup");
}

Result<> apply_grf_patch(const std::filesystem::path& archive_path,
                         const std::filesystem::path& patch_path, const WorkProgress& progress) {
    QV_LOG_INFO(k_grf_target, "Applying patch {} to GRF {}", path_text(patch_path),
                path_text(archive_path));
    std::future<ArchiveReading> reading = start_reading(archive_path);
    QV_TRY_ASSIGN(GrfPatchFile patch, read_grf_patch_file(patch_path));
    QV_LOG_INFO(k_grf_target, "Patch contains {} file(s) to add/update and {} file(s) to delete",
                patch.files.size(), patch.deletions.size());
    QV_TRY_ASSIGN(std::vector<std::string> names, patch_entry_names(patch));
    QV_TRY_ASSIGN(GrfArchive archive, finish_reading(reading));
    if (!archive.table_complete)
        return fail("The file table of {} does not hold exactly the {} entries its header "
                    "declares; the archive is left as it is",
                    path_text(archive_path), archive.header.file_count);

    std::filesystem::path backup = backup_path(archive_path);
    bool backup_created = false;
    if (!archive.entries.empty()) {
        QV_TRY(create_backup(archive_path, backup));
        backup_created = true;
        QV_LOG_INFO(k_grf_target, "Created backup: {}", path_text(backup));
    } else {
        QV_LOG_INFO(k_grf_target, "Patching empty GRF, skipping backup");
    }

    MergeCounts counters;
    std::vector<const PatchFileEntry*> patched =
        merge_patch(patch, names, archive.entries, counters);
    archive.header.file_count = static_cast<std::uint32_t>(archive.entries.size());
    QV_LOG_INFO(k_grf_target, "Writing patched GRF to disk...");
    QV_LOG_INFO(k_grf_target, "  Total files in GRF after patching: {}", archive.header.file_count);

    auto written = write_grf(archive_path, archive.header, archive.entries, patched, progress);
    if (written) {
        log_report(archive_path, counters, archive.header.file_count);
        if (backup_created) {
            std::error_code code;
            std::filesystem::remove(backup, code);
            if (code)
                QV_LOG_WARN(k_grf_target, "Failed to delete backup file {}: {}", path_text(backup),
                            platform::error_text(code));
            else
                QV_LOG_INFO(k_grf_target, "Deleted backup file: {}", path_text(backup));
        }
        return {};
    }

    const Error& error = written.error();
    QV_LOG_ERROR(k_grf_target, "Failed to write GRF: {}", error);
    if (!backup_created)
        return written;
    QV_LOG_INFO(k_grf_target, "Restoring from backup: {}", path_text(backup));
    auto restored = restore_backup(archive_path, backup);
    if (restored) {
        QV_LOG_INFO(k_grf_target, "Successfully restored from backup");
        return written;
    }
    QV_LOG_ERROR(k_grf_target, "Failed to restore backup: {}", restored.error());
    return fail_wrapping(error, fmt::format("GRF patching failed and backup restoration failed: {} "
                                            "/ {}",
                                            error, restored.error()));
}

} // namespace qv::grf
