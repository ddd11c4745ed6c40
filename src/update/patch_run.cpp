#include "update/patch_run.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "grf/apply.hpp"
#include "platform/files.hpp"
#include "update/downloader.hpp"
#include "update/self_update.hpp"
#include "update/verifier.hpp"

#include <algorithm>
#include <chrono>

namespace qv::update {

namespace {

using log::k_app_target;

class PatchRun {
public:
    PatchRun(const SharedPtr<Patcher>& patcher, UpdateProgress& progress,
             const net::HttpClient& client, hashing::FileHasher& hasher,
             const net::ClientOptions& options)
        : m_patcher(patcher), m_progress(progress), m_client(client), m_hasher(hasher),
          m_options(options) {}

    Result<> run() {
        m_patcher->with([&](Patcher& patcher) {
            m_pending = patcher.pending_patches;
            m_game_dir = patcher.config.game_dir;
            m_highest_id = patcher.state.last_applied_patch_id;
        });
        m_total_bytes = download_bytes(m_pending);
        m_start = std::chrono::steady_clock::now();

        for (std::size_t i = 0; i < m_pending.size(); ++i) {
            m_position = i + 1;
            const PatchEntry& entry = m_pending[i];
            auto applied = std::visit([&](const auto& patch) { return apply(patch); }, entry.value);
            QV_TRY(applied);
            QV_TRY(finish(i, *applied));
        }

        m_progress.set_status("Verifying files...");
        return m_patcher->with([&](Patcher& patcher) {
            return verify_final_hashes(m_game_dir, patcher.manifest ? &*patcher.manifest : nullptr,
                                       m_hasher);
        });
    }

private:
    std::string counted(const char* what) const {
        return fmt::format("{} {} of {}...", what, m_position, m_pending.size());
    }

    DownloadProgress download_progress() const {
        return DownloadProgress{.progress = &m_progress,
                                .bytes_before = m_bytes_done,
                                .total_bytes = m_total_bytes,
                                .run_start = m_start};
    }

    // Downloads and checks a file. A part kept from an earlier attempt that turns the whole into
    // the wrong file is discarded, and the file downloaded once more from the start.
    Result<bool> download_verified(const std::string& url, const std::filesystem::path& destination,
                                   const std::string& hash, std::uint64_t size) {
        QV_TRY_ASSIGN(DownloadOutcome outcome, download_file(m_client, url, destination, size,
                                                             download_progress(), m_options));
        QV_LOG_INFO(k_app_target, "Verifying: {}", path_text(destination));
        QV_TRY_ASSIGN(bool verified, verify_file(destination, hash, size));
        if (verified || !outcome.resumed)
            return verified;
        QV_LOG_WARN(k_app_target, "{} does not match after resuming; downloading it again",
                    path_text(destination));
        std::error_code code;
        std::filesystem::remove(destination, code);
        QV_TRY(download_file(m_client, url, destination, size, download_progress(), m_options));
        return verify_file(destination, hash, size);
    }

    // A "file" entry: downloaded beside its target, verified, then put in place by rename, so a
    // failed or damaged download never replaces a good file. Returns the bytes it finished.
    Result<std::uint64_t> apply(const FilePatch& patch) {
        QV_TRY_ASSIGN(std::filesystem::path target, game_path(m_game_dir, patch.path));
        auto self_update = self_update_download_path(target);
        std::filesystem::path destination = self_update.value_or(target);
        if (!self_update)
            destination += ".download";

        m_progress.set_current_file(patch.path);
        m_progress.set_status(counted("Downloading file"));
        QV_TRY_ASSIGN(bool verified,
                      download_verified(patch.url, destination, patch.hash, patch.size));
        m_progress.set_status(counted("Applying patch"));
        if (!verified)
            return fail("File verification failed: {}", path_text(destination));
        if (self_update)
            QV_TRY(install_self_update(target, destination, m_progress));
        else
            QV_TRY(put_in_place(destination, target));
        return patch.size;
    }

    Result<std::uint64_t> apply(const GrfPatch& patch) {
        QV_TRY_ASSIGN(std::filesystem::path archive, game_path(m_game_dir, patch.target_grf));
        QV_TRY_ASSIGN(std::filesystem::path patch_file,
                      game_path(m_game_dir, patch.target_grf + ".patch"));
        m_progress.set_current_file(fmt::format("GRF: {}", patch.target_grf));
        m_progress.set_status(counted("Downloading GRF patch"));
        QV_LOG_INFO(k_app_target, "Downloading GRF patch: {}", patch.patch_url);
        QV_TRY_ASSIGN(bool verified, download_verified(patch.patch_url, patch_file,
                                                       patch.patch_hash, patch.patch_size));
        if (!verified)
            return fail("Patch file verification failed: {}", path_text(patch_file));
        m_bytes_done += patch.patch_size;
        publish_progress();

        m_progress.set_status(counted("Applying patch"));
        QV_LOG_INFO(k_app_target, "Applying patch to GRF: {}", path_text(archive));
        QV_TRY(grf::apply_grf_patch(archive, patch_file));
        QV_LOG_INFO(k_app_target, "GRF patch applied successfully: {}", path_text(archive));
        std::error_code code;
        std::filesystem::remove(patch_file, code);
        if (code)
            return std::unexpected(platform::system_error(code));
        return 0; // counted when the patch file passed verification
    }

    Result<std::uint64_t> apply(const DeleteFile& patch) {
        QV_TRY_ASSIGN(std::filesystem::path full, game_path(m_game_dir, patch.path));
        m_progress.set_current_file(patch.path);
        m_progress.set_status(counted("Deleting file"));
        QV_LOG_INFO(k_app_target, "Deleting file: {}", path_text(full));
        std::error_code code;
        if (std::filesystem::exists(std::filesystem::symlink_status(full, code))) {
            std::filesystem::remove(full, code);
            if (code)
                return std::unexpected(platform::system_error(code));
            QV_LOG_INFO(k_app_target, "Successfully deleted: {}", path_text(full));
            remove_emptied_folders(full.parent_path());
        } else {
            QV_LOG_INFO(k_app_target, "File already deleted or does not exist: {}",
                        path_text(full));
        }
        return 0;
    }

    // The folders up to the game folder (never it) that the deletion left empty: a release that
    // removes a folder's last file removes the folder. Links are left alone.
    void remove_emptied_folders(std::filesystem::path folder) const {
        std::filesystem::path root = m_game_dir.lexically_normal();
        for (; folder.lexically_normal() != root && folder.has_relative_path() &&
               folder.lexically_normal().string().starts_with(root.string());
             folder = folder.parent_path()) {
            std::error_code code;
            if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, code)) ||
                !std::filesystem::is_empty(folder, code) || code)
                return;
            std::filesystem::remove(folder, code);
            if (code)
                return;
            QV_LOG_INFO(k_app_target, "Removed the emptied folder: {}", path_text(folder));
        }
    }

    // The download takes the target's place with the target's permissions (an executable stays
    // executable).
    static Result<> put_in_place(const std::filesystem::path& download,
                                 const std::filesystem::path& target) {
        std::error_code code;
        if (std::filesystem::exists(target, code))
            QV_TRY(platform::copy_permissions(target, download));
        return platform::rename_replace(download, target);
    }

    // Whether an entry after position `index` still waits with an id the saved id would cover:
    // saving it now would make a failure of that entry skip it in every later run.
    bool later_entry_covered(std::size_t index, std::uint32_t id) const {
        return std::any_of(m_pending.begin() + static_cast<std::ptrdiff_t>(index) + 1,
                           m_pending.end(),
                           [&](const PatchEntry& entry) { return entry.id() <= id; });
    }

    Result<> finish(std::size_t index, std::uint64_t bytes) {
        std::uint32_t id = m_pending[index].id();
        m_bytes_done += bytes;
        m_highest_id = std::max(m_highest_id, id);
        if (later_entry_covered(index, m_highest_id)) {
            QV_LOG_INFO(k_app_target,
                        "Patch ID {} applied; ID {} is saved once every entry it covers is applied",
                        id, m_highest_id);
        } else {
            QV_TRY(m_patcher->with(
                [&](Patcher& patcher) { return save_state(patcher, m_highest_id); }));
            QV_LOG_INFO(k_app_target, "Patch ID {} successfully applied, highest ID is now {}", id,
                        m_highest_id);
        }
        publish_progress();
        QV_LOG_INFO(k_app_target, "Progress: {:.1f}%", fraction() * 100.0);
        return {};
    }

    double fraction() const {
        // A run with nothing to download (only deletions) is complete when its entries are.
        return m_total_bytes == 0
                   ? 1.0
                   : static_cast<double>(m_bytes_done) / static_cast<double>(m_total_bytes);
    }

    void publish_progress() { m_progress.set_progress(static_cast<float>(fraction())); }

    SharedPtr<Patcher> m_patcher;
    UpdateProgress& m_progress;
    const net::HttpClient& m_client;
    hashing::FileHasher& m_hasher;
    const net::ClientOptions& m_options;
    std::vector<PatchEntry> m_pending;
    std::filesystem::path m_game_dir;
    std::uint32_t m_highest_id = 0;
    std::uint64_t m_total_bytes = 0;
    std::uint64_t m_bytes_done = 0;
    std::size_t m_position = 0;
    std::chrono::steady_clock::time_point m_start;
};

} // namespace

std::uint64_t download_bytes(std::span<const PatchEntry> entries) {
    std::uint64_t total = 0;
    for (const PatchEntry& entry : entries) {
        if (const auto* file = std::get_if<FilePatch>(&entry.value))
            total += file->size;
        else if (const auto* grf = std::get_if<GrfPatch>(&entry.value))
            total += grf->patch_size;
    }
    return total;
}

Result<> apply_patches(const SharedPtr<Patcher>& patcher, UpdateProgress& progress,
                       const net::HttpClient& client, hashing::FileHasher& hasher,
                       const net::ClientOptions& download_options) {
    return PatchRun(patcher, progress, client, hasher, download_options).run();
}

} // namespace qv::update
