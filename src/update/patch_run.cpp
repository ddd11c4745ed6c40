#include "update/patch_run.hpp"

#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "config/app_log.hpp"
#include "grf/apply.hpp"
#include "hashing/file_hash.hpp"
#include "platform/files.hpp"
#include "update/delta.hpp"
#include "update/downloader.hpp"
#include "update/file_repair.hpp"
#include "update/patch_steps.hpp"
#include "update/prefetch.hpp"
#include "update/repair.hpp"
#include "update/self_update.hpp"
#include "update/verifier.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <set>

namespace qv::update {

namespace {

using config::k_app_target;

class PatchRun {
public:
    PatchRun(const SharedPtr<Patcher>& patcher, UpdateProgress& progress,
             const net::HttpClient& client, hashing::FileHasher& hasher,
             const net::ClientOptions& options, platform::DeferredRemovals& removals,
             FailedServers& failed_servers)
        : m_patcher(patcher), m_progress(progress), m_client(client), m_hasher(hasher),
          m_options(options), m_removals(removals), m_failed_servers(failed_servers) {}

    Result<> run() {
        std::set<std::filesystem::path> archives;
        m_patcher->with([&](Patcher& patcher) {
            m_pending = patcher.pending_patches;
            m_game_dir = patcher.config.game_dir;
            m_highest_id = patcher.state.last_applied_patch_id;
            if (patcher.manifest) {
                m_mirrors = patcher.manifest->mirrors;
                archives = manifest_archives(*patcher.manifest);
                m_file_hashes = patcher.manifest->file_hashes;
                m_grf_in_place = patcher.manifest->grf_layout == protocol::GrfLayout::InPlace;
                if (patcher.manifest->client_index)
                    m_manifest = patcher.manifest;
            }
        });
        remove_stale_backups(archives);
        settle_interrupted_switches(archives);
        m_tally.emplace(&m_progress, download_bytes(m_pending), std::chrono::steady_clock::now());
        m_tally->show_capped(m_options.rate_limit);
        m_applied.assign(m_pending.size(), false);
        std::vector<std::vector<std::size_t>> steps = plan_steps(m_pending);
        plan_downloads(steps);
        m_prefetch.emplace(m_jobs, [this](const DownloadJob& job, const std::atomic<bool>& stop) {
            return download_verified(job, stop);
        });

        for (const std::vector<std::size_t>& step : steps) {
            if (failed_before(step.front()))
                break;
            if (m_applied[step.front()]) // applied before an archive that waited for it
                continue;
            auto ran = run_step(step);
            if (!ran)
                note_failure(step.front(), ran.error());
        }
        m_prefetch.reset();
        if (m_failure) {
            remove_unused_downloads();
            return std::unexpected(m_failure->second);
        }

        return m_patcher->with([&](Patcher& patcher) -> Result<> {
            // With a client index, the check that follows the run repairs what it finds.
            if (patcher.manifest && patcher.manifest->client_index)
                return {};
            m_progress.set_status("Verifying files...");
            return verify_final_hashes(m_game_dir, patcher.manifest ? &*patcher.manifest : nullptr,
                                       m_hasher);
        });
    }

private:
    // A "file" entry that may be brought up to date by its changed chunks: the client index's
    // file, and the whole download to fall back to (run when needed, not ahead).
    struct Chunked {
        const protocol::IndexedFile* file;
        DownloadJob whole;
    };

    // Every archive the manifest patches.
    std::set<std::filesystem::path> manifest_archives(const protocol::Manifest& manifest) const {
        std::set<std::filesystem::path> archives;
        for (const protocol::PatchEntry& entry : manifest.patches) {
            if (const auto* grf = std::get_if<protocol::GrfPatch>(&entry.value)) {
                if (auto archive = protocol::game_path_to_change(m_game_dir, grf->target_grf))
                    archives.insert(*archive);
            }
        }
        return archives;
    }

    // A merge removes its archive's backup when the program exits; one killed before that leaves
    // it behind. The archive itself is complete whenever no run is going on (it is only ever
    // replaced by rename), so a backup found now is an old copy no one needs.
    static void remove_stale_backups(const std::set<std::filesystem::path>& archives) {
        for (const std::filesystem::path& archive : archives) {
            std::filesystem::path backup = grf::backup_path(archive);
            std::error_code code;
            if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(backup, code)) ||
                !std::filesystem::exists(archive, code))
                continue;
            if (std::filesystem::remove(backup, code))
                QV_LOG_INFO(k_app_target, "Removed the backup an interrupted run left: {}",
                            path_text(backup));
        }
    }

    // An archive patched in place by a run cut short keeps the new table when the run recorded
    // its patches, and gets its old one back otherwise, before anything reads it. A journal that
    // cannot be trusted is refused and nothing is written from it: the final check of the vouched
    // hashes finds what the archive holds.
    void settle_interrupted_switches(const std::set<std::filesystem::path>& archives) const {
        for (const std::filesystem::path& archive : archives) {
            auto settled = grf::recover_in_place(archive, m_highest_id);
            if (!settled)
                QV_LOG_WARN(k_app_target, "{}", settled.error());
        }
    }

    // One entry, or the "grf" entries of one archive merged by one rebuild.
    Result<> run_step(const std::vector<std::size_t>& step) {
        const protocol::PatchEntry& entry = m_pending[step.front()];
        if (std::holds_alternative<protocol::GrfPatch>(entry.value))
            return apply_archive_patches(step);
        m_position = step.front() + 1;
        auto applied = std::holds_alternative<protocol::FilePatch>(entry.value)
                           ? apply(std::get<protocol::FilePatch>(entry.value))
                           : apply(std::get<protocol::DeleteFile>(entry.value));
        QV_TRY(applied);
        return finish(step.front());
    }

    std::string counted(const char* what) const {
        return fmt::format("{} {} of {}...", what, m_position, m_pending.size());
    }

    // Where each entry downloads: a "file" entry beside its target (the patcher's own
    // executable to its self-update name), a "grf" entry's patch beside its archive as
    // data.grf.patch. A name a download earlier in the run already takes gets ".2", ".3" and so
    // on appended, so that downloads running ahead never share a file.
    Result<std::filesystem::path> download_destination(const protocol::PatchEntry& entry) {
        std::filesystem::path destination;
        if (const auto* file = std::get_if<protocol::FilePatch>(&entry.value)) {
            QV_TRY_ASSIGN(std::filesystem::path target,
                          protocol::game_path_to_change(m_game_dir, file->path));
            auto self_update = self_update_download_path(target);
            destination = self_update.value_or(target);
            if (!self_update)
                destination += ".download";
        } else {
            const auto& grf = std::get<protocol::GrfPatch>(entry.value);
            QV_TRY_ASSIGN(destination,
                          protocol::game_path_to_change(m_game_dir, grf.target_grf + ".patch"));
        }
        std::size_t uses = ++m_destination_uses[windows_upper_case(path_text(destination))];
        if (uses > 1) {
            destination += fmt::format(".{}", uses);
            m_numbered_destinations.insert(destination);
        }
        return destination;
    }

    // The downloads of the run in the order the steps use them, up to the first entry whose
    // path cannot be used (the run fails there when it comes to it).
    void plan_downloads(const std::vector<std::vector<std::size_t>>& steps) {
        for (const std::vector<std::size_t>& step : steps) {
            for (std::size_t index : step) {
                const protocol::PatchEntry& entry = m_pending[index];
                if (std::holds_alternative<protocol::DeleteFile>(entry.value))
                    continue;
                auto destination = download_destination(entry);
                if (!destination)
                    return;
                if (const auto* file = std::get_if<protocol::FilePatch>(&entry.value)) {
                    DownloadJob job{download_sources(m_mirrors, file->url), *destination,
                                    file->hash, file->size, index};
                    if (const protocol::IndexedFile* indexed = indexed_target(*file)) {
                        // Not run ahead: it may need only a few of its bytes.
                        m_chunked.emplace(index, Chunked{indexed, std::move(job)});
                        continue;
                    }
                    m_job_of[index] = m_jobs.size();
                    m_jobs.push_back(std::move(job));
                } else if (const auto* grf = std::get_if<protocol::GrfPatch>(&entry.value)) {
                    m_job_of[index] = m_jobs.size();
                    m_jobs.push_back({download_sources(m_mirrors, grf->patch_url), *destination,
                                      grf->patch_hash, grf->patch_size, index});
                }
            }
        }
    }

    // Waits for the download of entry `index` and gives where it lies, or the failure that
    // stopped it, as `mismatch` names a download that does not match.
    Result<std::filesystem::path> downloaded(std::size_t index, const char* mismatch) {
        if (auto chunked = m_chunked.find(index); chunked != m_chunked.end()) {
            const DownloadJob& whole = chunked->second.whole;
            const std::atomic<bool>& stop =
                m_options.cancel != nullptr ? *m_options.cancel : m_not_cancelled;
            QV_TRY_ASSIGN(bool verified, download_verified(whole, stop));
            if (!verified)
                return fail("{}: {}", mismatch, path_text(whole.destination));
            return whole.destination;
        }
        auto job = m_job_of.find(index);
        if (job == m_job_of.end()) { // its path cannot be used: the same error again
            QV_TRY(download_destination(m_pending[index]));
            return fail("Entry {} has no download", m_pending[index].id());
        }
        auto outcome = m_outcomes.find(job->second);
        if (outcome == m_outcomes.end())
            outcome = m_outcomes.emplace(job->second, m_prefetch->take(job->second)).first;
        QV_TRY_ASSIGN(bool verified, outcome->second);
        const std::filesystem::path& destination = m_jobs[job->second].destination;
        if (!verified)
            return fail("{}: {}", mismatch, path_text(destination));
        return destination;
    }

    // Whether entry `index` can be applied as far as the network and its path go: its download
    // is complete and matches, or, for a "delete" entry, its path can be used.
    Result<> applicable(std::size_t index) {
        const protocol::PatchEntry& entry = m_pending[index];
        if (const auto* removal = std::get_if<protocol::DeleteFile>(&entry.value)) {
            QV_TRY(protocol::game_path_to_change(m_game_dir, removal->path));
            return {};
        }
        QV_TRY(downloaded(index, std::holds_alternative<protocol::GrfPatch>(entry.value)
                                     ? "Patch file verification failed"
                                     : "File verification failed"));
        return {};
    }

    // Applies the entries after `first` and before `last`, outside `step` and not applied yet,
    // that an archive's merge waits for: a "file" or "delete" entry is applied now, in order; any
    // other (another archive's patch, the patcher's own update) must at least be applicable, and
    // is applied by its own step. Gives the first that fails, with its error: the entries of
    // `step` after it must not reach the archive, which would then be ahead of the saved id.
    std::optional<std::pair<std::size_t, Error>>
    apply_entries_between(const std::vector<std::size_t>& step, std::size_t first,
                          std::size_t last) {
        std::size_t position = m_position;
        for (std::size_t index = first + 1; index < last; ++index) {
            if (m_applied[index] || std::ranges::find(step, index) != step.end())
                continue;
            auto done = applies_on_its_own(index) ? applicable(index) : run_step({index});
            if (!done) {
                m_position = position;
                return std::pair(index, done.error());
            }
        }
        m_position = position;
        return std::nullopt;
    }

    // Whether entry `index` is applied by its own step only: another archive's patch, or the
    // patcher's own update.
    bool applies_on_its_own(std::size_t index) const {
        const protocol::PatchEntry& entry = m_pending[index];
        if (std::holds_alternative<protocol::GrfPatch>(entry.value))
            return true;
        const auto* file = std::get_if<protocol::FilePatch>(&entry.value);
        if (file == nullptr)
            return false;
        auto target = protocol::game_path(m_game_dir, file->path);
        return target && self_update_download_path(*target);
    }

    // Downloads and checks a file, on a thread of the prefetcher. A part kept from an earlier
    // attempt that turns the whole into the wrong file is discarded, and the file downloaded
    // once more from the start.
    Result<bool> download_verified(const DownloadJob& job, const std::atomic<bool>& stop) {
        // Checked once more: the run was planned a while ago.
        QV_TRY(platform::refuse_linked_folders(m_game_dir, job.destination));
        net::ClientOptions options = m_options;
        options.cancel = &stop;
        if (rebuilt_from_delta(job, options))
            return true;
        bool fresh_after_resume = false;
        std::vector<std::string> urls = m_failed_servers.ordered(job.urls);
        for (std::size_t first = 0; first < urls.size();) {
            auto sources = std::span(urls).subspan(first);
            QV_TRY_ASSIGN(DownloadOutcome outcome,
                          download_file(m_client, sources, job.destination, job.size, *m_tally,
                                        options, k_retry_delays, &m_failed_servers));
            QV_LOG_INFO(k_app_target, "Verifying: {}", path_text(job.destination));
            QV_TRY_ASSIGN(bool verified, verify_file(job.destination, job.hash, job.size));
            if (verified)
                return true;
            if (outcome.compressed && options.accept_compressed) {
                // The server's compressed form (a precompressed copy beside the file) is not the
                // file: once more from the start, as the file itself.
                QV_LOG_WARN(k_app_target,
                            "{} from {} does not match as it came compressed; downloading it "
                            "again uncompressed",
                            path_text(job.destination), sources[outcome.source]);
                std::error_code code;
                std::filesystem::remove(job.destination, code);
                m_tally->add(-static_cast<std::int64_t>(job.size));
                options.accept_compressed = false;
                continue;
            }
            if (!outcome.resumed && urls.size() == 1)
                return false; // left on the disk, as it is, for a look
            std::error_code code;
            std::filesystem::remove(job.destination, code);
            m_tally->add(-static_cast<std::int64_t>(job.size));
            if (outcome.resumed && !fresh_after_resume) {
                // A part kept from an earlier attempt may be what spoils the whole.
                QV_LOG_WARN(k_app_target, "{} does not match after resuming; downloading it again",
                            path_text(job.destination));
                fresh_after_resume = true;
                continue;
            }
            first += outcome.source + 1; // that server sent other bytes: the next one is asked
            if (first < urls.size())
                QV_LOG_WARN(k_app_target, "{} from {} does not match; downloading it from {}",
                            path_text(job.destination), sources[outcome.source], urls[first]);
        }
        return false;
    }

    // Whether the job's "file" entry was rebuilt at its destination from a delta that starts
    // from the player's current file, and checked.
    // An entry whose file an earlier entry of the run writes first starts from bytes that may not
    // be there yet while downloads run ahead: it takes the whole file.
    bool rebuilt_from_delta(const DownloadJob& job, const net::ClientOptions& options) {
        const auto* file = std::get_if<protocol::FilePatch>(&m_pending[job.entry].value);
        if (file == nullptr || file->deltas.empty() || written_earlier(job.entry, file->path))
            return false;
        auto target = protocol::game_path(m_game_dir, file->path);
        return target &&
               rebuild_from_delta(*file, *target, job.destination, m_hasher,
                                  {m_client, m_mirrors, *m_tally, options, &m_failed_servers});
    }

    bool written_earlier(std::size_t index, const std::string& path) const {
        std::string name = windows_upper_case(path);
        return std::any_of(
            m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(index),
            [&](const protocol::PatchEntry& entry) {
                const auto* file = std::get_if<protocol::FilePatch>(&entry.value);
                const auto* removal = std::get_if<protocol::DeleteFile>(&entry.value);
                return (file && windows_upper_case(file->path) == name) ||
                       (removal && windows_upper_case(removal->path) == name);
            });
    }

    // A "file" entry: downloaded beside its target, verified, then put in place by rename, so a
    // failed or damaged download never replaces a good file.
    Result<> apply(const protocol::FilePatch& patch) {
        QV_TRY_ASSIGN(std::filesystem::path target,
                      protocol::game_path_to_change(m_game_dir, patch.path));
        m_progress.set_current_file(patch.path);
        m_progress.set_status(counted("Downloading file"));
        if (auto chunked = m_chunked.find(m_position - 1); chunked != m_chunked.end()) {
            auto updated = update_changed_chunks(patch, target, chunked->second);
            if (updated && *updated)
                return {};
            if (!updated)
                QV_LOG_WARN(k_app_target,
                            "{} could not be brought up to date by its changed chunks: {}; "
                            "downloading the whole file",
                            patch.path, updated.error());
        }
        auto destination = downloaded(m_position - 1, "File verification failed");
        m_progress.set_status(counted("Applying patch"));
        QV_TRY(destination);
        if (self_update_download_path(target)) {
            QV_TRY(install_self_update(target, *destination, m_progress));
        } else {
            QV_TRY(put_in_place(*destination, target));
            if (hashing::vouched_hash_kind(target) == hashing::HashKind::Plain)
                m_hasher.remember_written(target, hashing::HashKind::Plain,
                                          ascii_lower(patch.hash));
        }
        return {};
    }

    // The new release's file that a "file" entry writes, as the client index describes it, when
    // that file may be brought up to date by its changed chunks (chunked_file_of): the index is
    // the one the signed manifest names. The patcher's own update always comes whole. The index
    // is fetched for this only when it may pay (kept in the game folder, it is not fetched).
    const protocol::IndexedFile* indexed_target(const protocol::FilePatch& patch) {
        if (!m_manifest || !may_fetch_index_for(*m_manifest->client_index, patch))
            return nullptr;
        auto target = protocol::game_path(m_game_dir, patch.path);
        if (!target || is_self_update_target(*target) || !is_plain_file(*target))
            return nullptr;
        if (!m_index && !m_index_unusable) {
            auto fetched = fetch_client_index(m_client, *m_manifest, net::manifest_client_options(),
                                              &m_failed_servers, m_game_dir);
            if (fetched) {
                m_index = std::move(*fetched);
            } else {
                QV_LOG_WARN(k_app_target, "Files are downloaded whole: {}", fetched.error());
                m_index_unusable = true;
            }
        }
        return m_index ? chunked_file_of(*m_index, patch) : nullptr;
    }

    // Brings the file of a "file" entry up to date by fetching only the chunks of it that differ
    // from the file the player has (the repair's range fetch, written where they belong when the
    // file can be written in place, else into a copy under its part name), when they are fewer
    // bytes than the whole file. The result is checked as the repair checks it, then read whole
    // and checked against the entry's size and hash as a download is, before it counts. False
    // when the whole file is downloaded instead.
    // A power cut midway leaves the old file, the part or a file with some new chunks in it: the
    // entry's id is not saved, so the next run finishes it (or downloads it whole).
    Result<bool> update_changed_chunks(const protocol::FilePatch& patch,
                                       const std::filesystem::path& target,
                                       const Chunked& chunked) {
        RepairContext context{.client = m_client,
                              .manifest = *m_manifest,
                              .game_dir = m_game_dir,
                              .hasher = m_hasher,
                              .progress = m_progress,
                              .options = m_options,
                              // Any failure falls back to the whole file, which has its retries.
                              .retry_delays = {},
                              .removals = &m_removals,
                              .failed_servers = &m_failed_servers};
        const protocol::IndexedFile& file = *chunked.file;
        std::optional<std::uint64_t> lacking = chunk_bytes_lacking(context, *m_index, file);
        if (!lacking || *lacking >= patch.size) {
            QV_LOG_INFO(k_app_target,
                        "{} shares too few chunks with its new version (or cannot be read): it "
                        "is downloaded whole",
                        patch.path);
            return false;
        }
        QV_TRY(platform::check_free_space(m_game_dir, repair_space_needed(m_game_dir, file)));
        std::uint64_t counted_before = m_tally->on_disk();
        auto fetched = repair_file(context, *m_index, file, *m_tally, &m_failed_servers);
        // Read once more whole, as a downloaded file is, before it counts as the entry's.
        Result<bool> verified = fetched ? verify_file(target, patch.hash, patch.size)
                                        : Result<bool>(std::unexpected(fetched.error()));
        if (!verified || !*verified) {
            m_tally->add(static_cast<std::int64_t>(counted_before) -
                         static_cast<std::int64_t>(m_tally->on_disk()));
            if (!verified)
                return std::unexpected(verified.error());
            return fail("it does not have the size and hash of the patch after the update");
        }
        QV_LOG_INFO(k_app_target, "Updated {} by its changed chunks: {} fetched of its {}",
                    patch.path, count_noun(*fetched, "byte", "bytes"),
                    count_noun(patch.size, "byte", "bytes"));
        std::error_code code; // a part an earlier whole download left is of no use now
        platform::remove_below(m_game_dir, chunked.whole.destination, code);
        return true;
    }

    // Waits for the archive patch of entry `index`, downloaded and checked.
    Result<std::filesystem::path> download_archive_patch(std::size_t index) {
        const auto& patch = std::get<protocol::GrfPatch>(m_pending[index].value);
        m_position = index + 1;
        m_progress.set_current_file(fmt::format("GRF: {}", patch.target_grf));
        m_progress.set_status(counted("Downloading GRF patch"));
        QV_LOG_INFO(k_app_target, "Downloading GRF patch: {}", patch.patch_url);
        QV_TRY_ASSIGN(std::filesystem::path patch_file,
                      downloaded(index, "Patch file verification failed"));
        publish_progress();
        return patch_file;
    }

    // After a failed run, the downloads for entries it did not apply whose names the next run
    // does not give them again: archive patches, and the files of a target downloaded twice.
    // The failed entry's own stays, for a look.
    void remove_unused_downloads() const {
        for (const auto& [index, job] : m_job_of) {
            if (m_applied[index] || index == m_failure->first ||
                (!std::holds_alternative<protocol::GrfPatch>(m_pending[index].value) &&
                 !m_numbered_destinations.contains(m_jobs[job].destination)))
                continue;
            std::error_code code;
            std::filesystem::remove(m_jobs[job].destination, code);
        }
    }

    // Notes that entry `index` failed: the run applies the entries before it, none from it on,
    // then ends with the error (of the first entry that failed).
    void note_failure(std::size_t index, Error error) {
        if (!m_failure || index < m_failure->first)
            m_failure.emplace(index, std::move(error));
    }

    bool failed_before(std::size_t index) const { return m_failure && m_failure->first <= index; }

    // The "grf" entries of one step, all for one archive: their patches downloaded and merged
    // one after another, then written by one rebuild, hashed as it is written. The archive that
    // takes its place is what applying the entries one by one gives up to the first entry that
    // fails, so that the saved id always says what it holds: when a patch cannot be downloaded
    // or read, those before it are written and the run stops at it (once the entries before it
    // are applied); when an entry between them (run after this step) cannot be downloaded, only
    // the patches before that entry are written, and the run stops there.
    Result<> apply_archive_patches(const std::vector<std::size_t>& step) {
        const auto& first = std::get<protocol::GrfPatch>(m_pending[step.front()].value);
        QV_TRY_ASSIGN(std::filesystem::path archive,
                      protocol::game_path_to_change(m_game_dir, first.target_grf));
        // The archive's table is read while its patches arrive.
        grf::ArchiveMerge merge(archive);
        prepare(merge, archive);
        std::vector<std::pair<std::size_t, std::filesystem::path>> merged;
        bool all_merged = true;
        for (std::size_t index : step) {
            if (failed_before(index)) {
                all_merged = false;
                break;
            }
            auto patch_file = download_archive_patch(index);
            Result<> added = patch_file ? Result<>{} : std::unexpected(patch_file.error());
            if (patch_file) {
                m_progress.set_status(counted("Applying patch"));
                QV_LOG_INFO(k_app_target, "Applying patch to GRF: {}", path_text(archive));
                added = merge.add(*patch_file);
            }
            if (!added) {
                note_failure(index, added.error());
                all_merged = false;
                break;
            }
            merged.emplace_back(index, *patch_file);
        }
        if (merged.empty())
            return {};
        // What the last step of an archive writes is what the manifest vouches for: its old
        // entries need no inflating when the archive written turns out to have a vouched hash.
        std::vector<std::string> accepted;
        if (all_merged && touches_last(m_pending, step.back()))
            accepted = vouched_hashes(archive);
        // Asked once the archive is written, so that the downloads of the entries between its
        // patches go on while it is; those entries are applied before the archive, so that a
        // failure there leaves nothing ahead of the saved id.
        std::optional<std::pair<std::size_t, Error>> blocking;
        auto entries_between_ready = [&]() -> Result<> {
            blocking = apply_entries_between(step, step.front(), merged.back().first);
            if (!blocking)
                return {};
            return fail_wrapping(
                blocking->second,
                fmt::format("{} is not put in place with the patches after patch ID {}, which "
                            "cannot be applied: {}",
                            path_text(archive), m_pending[blocking->first].id(), blocking->second));
        };
        merge.set_completes_id(highest_id_of(merged));
        auto written = write_archive(merge, archive, accepted, entries_between_ready);
        std::vector<std::filesystem::path> unused_patches;
        if (!written && blocking) {
            auto [blocked, error] = *blocking;
            note_failure(blocked, error);
            std::error_code code;
            std::filesystem::remove(grf::temporary_path(archive), code); // the archive refused
            while (!merged.empty() && merged.back().first > blocked) {
                unused_patches.push_back(merged.back().second);
                merged.pop_back();
            }
            if (!merged.empty()) {
                QV_LOG_INFO(k_app_target, "Writing {} again with its patches before patch ID {}",
                            path_text(archive), m_pending[blocked].id());
                grf::ArchiveMerge prefix(archive);
                prepare(prefix, archive);
                for (const auto& [index, patch_file] : merged)
                    QV_TRY(prefix.add(patch_file));
                prefix.set_completes_id(highest_id_of(merged));
                written = write_archive(prefix, archive, {}, {});
            }
        }
        QV_TRY(written);
        if (m_grf_in_place) {
            // The switch put every merged patch in place at once, and the first save records
            // them all: a run cut short before it finds the journal and undoes the switch, one
            // cut short after it keeps the archive, never one between the two.
            for (const auto& [index, patch_file] : merged)
                m_applied[index] = true;
            m_highest_id = std::max(m_highest_id, highest_id_of(merged));
        }
        for (const auto& [index, patch_file] : merged) {
            QV_LOG_INFO(k_app_target, "GRF patch applied successfully: {}", path_text(archive));
            QV_TRY(finish(index));
        }
        // Only once the ids are saved: a journal found before then undoes the switch.
        if (auto finished = grf::finish_in_place(archive); !finished)
            QV_LOG_WARN(k_app_target, "{}", finished.error());
        // Only once their ids are saved: the archive holds them whatever happens next.
        for (const auto& [index, patch_file] : merged)
            unused_patches.push_back(patch_file);
        // The archive is in place: a patch file that cannot be removed (held by a virus scanner,
        // say) costs only its space, and the next run overwrites it.
        for (const std::filesystem::path& patch_file : unused_patches) {
            std::error_code code;
            platform::remove_below(m_game_dir, patch_file, code);
            if (code && code != std::errc::no_such_file_or_directory)
                QV_LOG_WARN(k_app_target, "Could not remove the applied patch file {}: {}",
                            path_text(patch_file), platform::error_text(code));
        }
        return {};
    }

    // A merge of this run: the backup it makes goes when the run's removals do, and an archive
    // as this patcher wrote it has its old entries copied without inflating them.
    void prepare(grf::ArchiveMerge& merge, const std::filesystem::path& archive) {
        if (m_grf_in_place)
            merge.write_in_place();
        merge.remove_backup_later(m_removals, m_game_dir);
        if (m_hasher.is_checked_archive(archive)) {
            QV_LOG_INFO(k_app_target,
                        "{} is as this patcher wrote it: its entries, checked then, are copied "
                        "without inflating them again",
                        path_text(archive));
            merge.old_entries_checked();
        }
    }

    // Writes the merged archive, hashed as it is written, into place once `ready` agrees, and
    // remembers its hash. With `accepted` hashes, old entries are copied as they are when the
    // archive written has one of them.
    Result<> write_archive(grf::ArchiveMerge& merge, const std::filesystem::path& archive,
                           const std::vector<std::string>& accepted, const grf::Acceptance& ready) {
        std::optional<hashing::StreamHash> written_hash(std::in_place);
        std::optional<std::string> vouched_hash;
        auto vouched = [&] {
            std::string hash = written_hash->finish();
            written_hash.emplace(); // a rejected archive is written again from the start
            if (!std::ranges::any_of(accepted, [&](const std::string& candidate) {
                    return equals_ignore_ascii_case(hash, candidate);
                }))
                return false;
            vouched_hash = std::move(hash);
            return true;
        };
        // The rebuild of a large archive takes minutes: the window shows it, not the download.
        std::string work =
            fmt::format("Updating {}", path_text(archive.lexically_relative(m_game_dir)));
        auto stamp_before = platform::stamp_of_file(archive);
        auto written = merge.write(
            [&](std::uint64_t done, std::uint64_t total) {
                m_progress.try_set_work({work, done, total});
            },
            [&](std::span<const std::uint8_t> bytes) { written_hash->update(bytes); },
            accepted.empty() ? grf::ArchiveMerge::Vouched{} : vouched, ready);
        m_progress.end_work();
        QV_TRY(written);
        if (merge.writes_in_place()) {
            if (stamp_before)
                hash_rewritten_archive(merge, archive, *stamp_before);
            return {};
        }
        std::string hash = vouched_hash ? *vouched_hash : written_hash->finish();
        m_hasher.remember_written(archive, hashing::vouched_hash_kind(archive), hash);
        if (merge.wrote_checked_streams())
            m_hasher.remember_checked_archive(archive, std::move(hash));
        return {};
    }

    // Hashes the archive just written in place for the final check, which then finds it
    // remembered: with the values of its pieces remembered for `before` (its stamp before the
    // writes), only the pieces of the bytes written are read, the header's switch and all from
    // the old used end on; without them, the whole archive. After a compaction replaced the
    // archive, the final check reads it whole. A failure is left to the final check, which
    // reports the archive in its own words.
    void hash_rewritten_archive(const grf::ArchiveMerge& merge,
                                const std::filesystem::path& archive,
                                const platform::FileStamp& before) {
        auto appended_from = merge.appended_from();
        if (!appended_from || hashing::vouched_hash_kind(archive) != hashing::HashKind::Plain)
            return;
        std::array<hashing::ByteRange, 2> rewritten{{
            {.offset = grf::k_switch_at, .length = grf::k_switch_size},
            {.offset = *appended_from,
             .length = std::numeric_limits<std::uint64_t>::max() - *appended_from},
        }};
        if (auto hashed = m_hasher.hash_rewritten(archive, before, rewritten); !hashed)
            QV_LOG_WARN(k_app_target, "{}", hashed.error());
    }

    std::uint32_t
    highest_id_of(const std::vector<std::pair<std::size_t, std::filesystem::path>>& merged) const {
        std::uint32_t highest = 0;
        for (const auto& [index, patch_file] : merged)
            highest = std::max(highest, m_pending[index].id());
        return highest;
    }

    // The hashes the manifest accepts for the archive at `archive` (none where its hashes are
    // not plain file hashes, which an archive's are).
    std::vector<std::string> vouched_hashes(const std::filesystem::path& archive) const {
        if (hashing::vouched_hash_kind(archive) != hashing::HashKind::Plain)
            return {};
        for (const auto& [key, accepted] : m_file_hashes) {
            auto path = protocol::game_path(m_game_dir, key);
            if (path && path->lexically_normal() == archive.lexically_normal())
                return accepted;
        }
        return {};
    }

    Result<> apply(const protocol::DeleteFile& patch) {
        QV_TRY_ASSIGN(std::filesystem::path full,
                      protocol::game_path_to_change(m_game_dir, patch.path));
        m_progress.set_current_file(patch.path);
        m_progress.set_status(counted("Deleting file"));
        QV_LOG_INFO(k_app_target, "Deleting file: {}", path_text(full));
        std::error_code code;
        if (platform::remove_below(m_game_dir, full, code)) {
            QV_LOG_INFO(k_app_target, "Successfully deleted: {}", path_text(full));
            remove_emptied_folders(full.parent_path());
        } else if (platform::is_held_error(code)) {
            return std::unexpected(platform::held_file_error(full));
        } else if (code) {
            return fail("Failed to delete {}: {}", path_text(full), platform::error_text(code));
        } else {
            QV_LOG_INFO(k_app_target, "File already deleted or does not exist: {}",
                        path_text(full));
        }
        return {};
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
        auto renamed = platform::rename_replace(download, target);
        if (!renamed)
            return fail_wrapping(renamed.error(), fmt::format("Cannot put {} in place of {}: {}",
                                                              path_text(download),
                                                              path_text(target), renamed.error()));
        return {};
    }

    // Whether an entry not yet applied has an id the saved id would cover: saving it now would
    // make a failure of that entry skip it in every later run.
    bool unapplied_entry_covered(std::uint32_t id) const {
        for (std::size_t i = 0; i < m_pending.size(); ++i) {
            if (!m_applied[i] && m_pending[i].id() <= id)
                return true;
        }
        return false;
    }

    Result<> finish(std::size_t index) {
        std::uint32_t id = m_pending[index].id();
        m_applied[index] = true;
        m_highest_id = std::max(m_highest_id, id);
        if (unapplied_entry_covered(m_highest_id)) {
            QV_LOG_INFO(k_app_target,
                        "Patch ID {} applied; ID {} is saved once every entry it covers is applied",
                        id, m_highest_id);
        } else {
            QV_TRY(m_patcher->with(
                [&](Patcher& patcher) { return save_applied_id(patcher, m_highest_id); }));
            QV_LOG_INFO(k_app_target, "Patch ID {} successfully applied, highest ID is now {}", id,
                        m_highest_id);
        }
        publish_progress();
        QV_LOG_INFO(k_app_target, "Progress: {:.1f}%", m_tally->fraction() * 100.0);
        return {};
    }

    // The bar follows the bytes downloaded, and moves on with every entry that ends.
    void publish_progress() { m_tally->publish(true); }

    SharedPtr<Patcher> m_patcher;
    UpdateProgress& m_progress;
    const net::HttpClient& m_client;
    hashing::FileHasher& m_hasher;
    const net::ClientOptions& m_options;
    platform::DeferredRemovals& m_removals;
    std::vector<protocol::PatchEntry> m_pending;
    std::vector<bool> m_applied; // per pending entry
    std::vector<protocol::MirrorRule> m_mirrors;
    FailedServers& m_failed_servers;                               // of the whole run
    std::map<std::string, std::vector<std::string>> m_file_hashes; // the manifest's
    std::filesystem::path m_game_dir;
    std::uint32_t m_highest_id = 0;
    bool m_grf_in_place = false; // the manifest's GRF layout
    std::optional<TransferTally> m_tally;
    std::vector<DownloadJob> m_jobs;                // in the order the steps use them
    std::map<std::size_t, std::size_t> m_job_of;    // pending entry -> its download
    std::map<std::size_t, Result<bool>> m_outcomes; // of the downloads taken, by job
    // The first entry that failed, with its error, once a step has noted it.
    std::optional<std::pair<std::size_t, Error>> m_failure;
    std::map<std::string, std::size_t> m_destination_uses;
    std::set<std::filesystem::path> m_numbered_destinations; // of a name's second use and on
    std::size_t m_position = 0;
    std::optional<protocol::Manifest> m_manifest; // the run's, when it names a client index
    std::optional<protocol::ClientIndex> m_index;
    bool m_index_unusable = false;
    // By their place in the run, the entries that may be brought up to date by their chunks.
    std::map<std::size_t, Chunked> m_chunked;
    std::atomic<bool> m_not_cancelled{false};
    std::optional<Prefetcher> m_prefetch; // last: stopped first, while what it uses exists
};

} // namespace

std::uint64_t download_bytes(std::span<const protocol::PatchEntry> entries) {
    std::uint64_t total = 0;
    for (const protocol::PatchEntry& entry : entries) {
        if (const auto* file = std::get_if<protocol::FilePatch>(&entry.value))
            total += file->size;
        else if (const auto* grf = std::get_if<protocol::GrfPatch>(&entry.value))
            total += grf->patch_size;
    }
    return total;
}

Result<> apply_patches(const SharedPtr<Patcher>& patcher, UpdateProgress& progress,
                       const net::HttpClient& client, hashing::FileHasher& hasher,
                       const net::ClientOptions& download_options,
                       platform::DeferredRemovals& removals, FailedServers* failed_servers) {
    FailedServers own;
    return PatchRun(patcher, progress, client, hasher, download_options, removals,
                    failed_servers != nullptr ? *failed_servers : own)
        .run();
}

} // namespace qv::update
