#include "update/repair.hpp"

#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "config/app_log.hpp"
#include "hashing/file_hash.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "update/decoded_index.hpp"
#include "update/verifier.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <thread>

namespace qv::update {

namespace {

namespace fs = std::filesystem;

// A file of the index as the disk holds it: its place in the game folder, and its stamp.
struct FileOnDisk {
    Result<fs::path> inside = fs::path{};
    fs::path path;
    Result<platform::FileStamp> stamp = platform::FileStamp{};
};

// The files of `index` below `game_dir`, looked at on a few threads: through the hash cache the
// system's walks of the paths are most of a check.
std::vector<FileOnDisk> look_at_files(const fs::path& game_dir,
                                      const protocol::ClientIndex& index) {
    std::vector<FileOnDisk> found(index.files.size());
    auto look = [&](std::size_t first, std::size_t end) {
        for (std::size_t i = first; i < end; ++i) {
            FileOnDisk& file = found[i];
            file.inside = relative_path_inside(index.files[i].path);
            if (!file.inside)
                continue;
            file.path = game_dir / *file.inside;
            file.stamp = platform::stamp_of_plain_file(file.path);
        }
    };
    constexpr std::size_t k_files_per_thread = 512;
    std::size_t threads = std::clamp<std::size_t>(
        found.size() / k_files_per_thread, 1, std::max(1u, std::thread::hardware_concurrency()));
    threads = std::min<std::size_t>(threads, 4);
    std::vector<std::jthread> helpers;
    std::size_t slice = (found.size() + threads - 1) / threads;
    for (std::size_t t = 1; t < threads; ++t)
        helpers.emplace_back(look, std::min(t * slice, found.size()),
                             std::min((t + 1) * slice, found.size()));
    look(0, std::min(slice, found.size()));
    helpers.clear(); // joined before the results are handed on
    return found;
}

enum class Holding { Differs, Intact, IntactAsBefore };

// Whether the file `on_disk` is the index's `file`, and whether an earlier run found it so,
// unchanged since: size first, then the hash the check compares.
Result<Holding> holds_indexed_file(const FileOnDisk& on_disk, const protocol::IndexedFile& file,
                                   bool fresh, hashing::FileHasher& hasher) {
    const auto& [inside, path, stamp] = on_disk;
    if (!stamp || stamp->size != file.size)
        return Holding::Differs;
    hashing::HashKind kind = hashing::vouched_hash_kind(path);
    if (!fresh) {
        QV_TRY_ASSIGN(auto found, hasher.hash_stamped(path, *inside, kind, *stamp));
        if (found.hash != file.hash)
            return Holding::Differs;
        return found.from_earlier_run ? Holding::IntactAsBefore : Holding::Intact;
    }
    // Read afresh and remembered (with a large file's pieces): neither the key step nor a
    // repair in place reads it again.
    QV_TRY_ASSIGN(std::string hash, hasher.hash_afresh(path, kind));
    return hash == file.hash ? Holding::Intact : Holding::Differs;
}

// A game path as Windows compares it.
std::string comparable_game_path(std::string_view path) {
    auto inside = relative_path_inside(path);
    return inside ? windows_upper_case(path_text(*inside)) : std::string(path);
}

bool same_game_path(std::string_view a, std::string_view b) {
    return comparable_game_path(a) == comparable_game_path(b);
}

bool is_running_patcher(const fs::path& path) {
    static const std::optional<fs::path> own = [] {
        auto found = platform::current_executable_path();
        return found ? std::optional(*found) : std::nullopt;
    }();
    static const std::string own_name =
        own ? windows_upper_case(path_text(own->filename())) : std::string{};
    // The name first: the files of a client are compared without a look at the disk.
    if (!own || windows_upper_case(path_text(path.filename())) != own_name)
        return false;
    std::error_code code;
    return fs::equivalent(path, *own, code);
}

// A vouched file that differs: what the index holds of it, to repair it from.
struct Damage {
    const std::string* key;
    const std::vector<std::string>* accepted;
    std::string actual;                // empty for a missing file
    std::optional<Error> unreadable{}; // why a file that is there cannot be read
};

class CheckRun {
public:
    CheckRun(const RepairContext& context, const protocol::ClientIndex* index)
        : m_context(context), m_index(index) {}

    Result<CheckOutcome> check_everything() {
        QV_TRY_ASSIGN(bool usable, need_index());
        if (!usable)
            return m_outcome;
        remove_replaced_leftovers(m_context.game_dir, *m_index);
        std::vector<const protocol::IndexedFile*> damaged;
        QV_TRY(check_indexed(
            true, [](const protocol::IndexedFile&, const fs::path&) { return false; }, damaged));
        QV_TRY(repair_all(damaged));
        QV_LOG_INFO(k_repair_target, "Checked {}: {} repaired, {} fetched",
                    count_noun(m_outcome.checked, "file", "files"), m_outcome.repaired,
                    count_noun(m_outcome.fetched, "byte", "bytes"));
        return m_outcome;
    }

    Result<CheckOutcome> check_vouched() {
        QV_LOG_INFO(config::k_app_target, "Verifying final file hashes...");
        remove_leftovers_if_marked();
        std::vector<Damage> damages;
        for (const auto& [key, accepted] : m_context.manifest.file_hashes) {
            QV_TRY_ASSIGN(fs::path path, protocol::game_path(m_context.game_dir, key));
            ++m_outcome.checked;
            remove_stale_replaced(m_context.game_dir, path);
            std::error_code code;
            if (!fs::exists(path, code)) {
                damages.push_back({&key, &accepted, {}});
                continue;
            }
            QV_LOG_INFO(config::k_app_target, "Verifying file: {}", key);
            std::string actual;
            if (is_plain_file(path)) {
                auto hashed = m_context.hasher.hash(path, hashing::vouched_hash_kind(path));
                if (!hashed) {
                    damages.push_back({&key, &accepted, "(cannot be read)", hashed.error()});
                    continue;
                }
                actual = std::move(*hashed);
            }
            if (std::ranges::any_of(accepted, [&](const std::string& hash) {
                    return equals_ignore_ascii_case(actual, hash);
                })) {
                QV_LOG_INFO(config::k_app_target,
                            "File {} verified successfully (matched one of {} valid hashes)", key,
                            accepted.size());
                remove_stale_part(m_context.game_dir, path);
                continue;
            }
            damages.push_back({&key, &accepted, actual.empty() ? "(not a file)" : actual});
        }
        QV_TRY(check_game_exe_present(damages));
        std::vector<const protocol::IndexedFile*> damaged;
        for (const Damage& damage : damages) {
            QV_TRY_ASSIGN(const protocol::IndexedFile* file, indexed_for(damage));
            if (file != nullptr)
                damaged.push_back(file);
            if (file != nullptr && damage.unreadable)
                m_unreadable.insert(file);
        }
        QV_TRY(check_rest_of_release(damaged));
        QV_TRY(repair_all(damaged));
        QV_LOG_INFO(config::k_app_target, "All file hashes verified successfully");
        return m_outcome;
    }

private:
    // Checks the index's files, except those `skip` names (given each with its path inside the
    // game folder), the running patcher and (for an install) the game executable, and adds each
    // that is missing or differs to `damaged`. Fresh, each is read afresh; else through the hash
    // cache, a stat each when unchanged.
    Result<>
    check_indexed(bool fresh,
                  const std::function<bool(const protocol::IndexedFile&, const fs::path&)>& skip,
                  std::vector<const protocol::IndexedFile*>& damaged) {
        std::vector<FileOnDisk> on_disk = look_at_files(m_context.game_dir, *m_index);
        std::size_t done = 0;
        for (const protocol::IndexedFile& file : m_index->files) {
            const FileOnDisk& looked = on_disk[done];
            ++done;
            // Through the cache a file takes microseconds: shown every so often, not each.
            if (fresh || done % 256 == 0 || done == m_index->files.size()) {
                m_context.progress.set_status(
                    fmt::format("Checking files: {} of {}", done, m_index->files.size()));
                m_context.progress.set_progress(static_cast<float>(done) /
                                                static_cast<float>(m_index->files.size()));
            }
            if (!looked.inside)
                return std::unexpected(looked.inside.error());
            const fs::path& inside = *looked.inside;
            if (skip(file, inside))
                continue;
            const fs::path& path = looked.path;
            if (is_running_patcher(path) ||
                (m_context.installing && same_game_path(file.path, m_context.game_exe)))
                continue;
            ++m_outcome.checked;
            // A file that cannot be read is damaged too: a bad sector is repaired like a bad
            // byte.
            auto intact = holds_indexed_file(looked, file, fresh, m_context.hasher);
            // A part is made only for a file found damaged, and the run that found this one
            // intact under the same stamp removed the part it might have had.
            if (intact && *intact == Holding::Intact)
                remove_stale_part(m_context.game_dir, path);
            if (intact && *intact != Holding::Differs)
                continue;
            if (intact)
                QV_LOG_WARN(k_repair_target, "{} is missing or differs from the client index",
                            file.path);
            else
                QV_LOG_WARN(k_repair_target, "{}",
                            hashing::unreadable_text(file.path, intact.error()));
            if (!intact)
                m_unreadable.insert(&file);
            damaged.push_back(&file);
        }
        return {};
    }

    // The files of the installed release that the manifest does not vouch for (a DLL, music, a
    // video) are checked too, when the index is that release's: checked against an index of
    // another release they would be "repaired" to other versions than the patches made them.
    Result<> check_rest_of_release(std::vector<const protocol::IndexedFile*>& damaged) {
        if (!m_context.manifest.client_index || !m_context.installed_id)
            return {};
        auto fetched = need_index();
        if (!fetched) {
            QV_LOG_WARN(k_repair_target, "Only the vouched files were checked: {}",
                        fetched.error());
            return {};
        }
        if (!*fetched) // older than the installation: said where it was found
            return {};
        if (m_index->last_id != *m_context.installed_id) {
            QV_LOG_INFO(k_repair_target,
                        "The client index is of release {}, the game of release {}: only the "
                        "vouched files were checked",
                        m_index->last_id, *m_context.installed_id);
            return {};
        }
        std::set<std::string> vouched; // as Windows compares them
        for (const auto& [key, accepted] : m_context.manifest.file_hashes)
            vouched.insert(comparable_game_path(key));
        auto checked = [&](const protocol::IndexedFile& file, const fs::path& inside) {
            return std::ranges::find(damaged, &file) != damaged.end() ||
                   vouched.contains(windows_upper_case(path_text(inside)));
        };
        return check_indexed(false, checked, damaged);
    }

    // The game executable is needed to play, vouched for or not: a missing one is put back.
    Result<> check_game_exe_present(std::vector<Damage>& damages) {
        const std::string& exe = m_context.game_exe;
        if (exe.empty() || !m_context.manifest.client_index ||
            std::ranges::any_of(m_context.manifest.file_hashes, [&](const auto& vouched) {
                return same_game_path(vouched.first, exe);
            }))
            return {};
        QV_TRY_ASSIGN(fs::path path, protocol::game_path(m_context.game_dir, exe));
        std::error_code code;
        if (fs::exists(path, code))
            return {};
        QV_TRY_ASSIGN(bool usable, need_index());
        if (!usable)
            return {};
        if (const protocol::IndexedFile* file = find_indexed_file(*m_index, exe)) {
            m_game_exe_hashes = {file->hash};
            damages.push_back({&exe, &m_game_exe_hashes, {}});
        }
        return {};
    }

    // A run that ended before its removals left the old bytes of the files it replaced, and the
    // marker that says so: they go now, whichever files they were. Without the index they wait
    // for the next run.
    void remove_leftovers_if_marked() {
        if (!has_replaced_marker(m_context.game_dir))
            return;
        if (auto fetched = need_index(); !fetched) {
            QV_LOG_WARN(k_repair_target,
                        "The old bytes of files an earlier repair replaced stay until the next "
                        "run: {}",
                        fetched.error());
            return;
        }
        remove_replaced_leftovers(m_context.game_dir, *m_index);
    }

    // Fetches the index unless it is at hand (the copy kept in the game folder when it is the
    // one the manifest names); false when it is older than the installation.
    Result<bool> need_index() {
        if (m_index == nullptr) {
            m_context.progress.set_status("Fetching the client index...");
            QV_TRY_ASSIGN(m_fetched_index,
                          fetch_client_index(m_context.client, m_context.manifest,
                                             net::manifest_client_options(), &failed_servers(),
                                             m_context.game_dir, m_context.hasher.cache_key()));
            m_index = &*m_fetched_index;
        }
        if (!m_context.installed_id || m_index->last_id >= *m_context.installed_id)
            return true;
        if (!m_warned_behind)
            QV_LOG_WARN(k_repair_target,
                        "The client index ends at patch ID {}, below the {} this installation "
                        "has applied: it is older than the installation (a stale or replayed "
                        "copy), so no file is checked against it or repaired from it",
                        m_index->last_id, *m_context.installed_id);
        m_warned_behind = true;
        return false;
    }

    // The index's file to repair a damaged vouched file from; nullptr for a missing file the
    // index lacks (skipped, as the final check skips it). A different one it lacks fails, as it
    // does when the index is older than the installation and repairs nothing.
    Result<const protocol::IndexedFile*> indexed_for(const Damage& damage) {
        const std::string& key = *damage.key;
        const protocol::IndexedFile* file = nullptr;
        QV_TRY_ASSIGN(fs::path path, protocol::game_path(m_context.game_dir, key));
        // The running patcher cannot be replaced under itself: its updates are patch entries.
        if (m_context.manifest.client_index && !is_running_patcher(path)) {
            QV_TRY_ASSIGN(bool usable, need_index());
            if (usable)
                file = find_indexed_file(*m_index, key);
        }
        if (file == nullptr && damage.unreadable)
            return fail(hashing::unreadable_text(key, *damage.unreadable));
        if (file == nullptr && damage.actual.empty()) {
            QV_LOG_WARN(config::k_app_target, "File not found, skipping verification: {}", key);
            return nullptr;
        }
        if (file == nullptr)
            return fail("File hash mismatch for {}!\nExpected one of: {}\nGot: {}", key,
                        quoted_list(*damage.accepted), damage.actual);
        if (!std::ranges::any_of(*damage.accepted, [&](const std::string& hash) {
                return equals_ignore_ascii_case(file->hash, hash);
            }))
            return fail("{} differs from the manifest, and the client index holds another "
                        "version of it ({}) than the manifest accepts ({}): the release is not "
                        "consistent; tell the server's operator",
                        key, file->hash, quoted_list(*damage.accepted));
        if (damage.unreadable)
            QV_LOG_WARN(config::k_app_target, "{}; repairing it",
                        hashing::unreadable_text(key, *damage.unreadable));
        else
            QV_LOG_WARN(config::k_app_target, "{} is {}; repairing it", key,
                        damage.actual.empty() ? "missing" : "damaged");
        return file;
    }

    Result<> repair_all(const std::vector<const protocol::IndexedFile*>& damaged) {
        if (damaged.empty())
            return {};
        // Before the marker is handed on: old bytes the check could not remove without the index.
        remove_leftovers_if_marked();
        std::uint64_t total = 0;
        std::uint64_t needed = 0;
        for (const protocol::IndexedFile* file : damaged) {
            total += file->size;
            needed += repair_space_needed(m_context.game_dir, *file, may_write_in_place(file));
        }
        QV_TRY(platform::check_free_space(m_context.game_dir, needed));
        // The bar and the line below it show the repair as they show downloads.
        m_context.progress.set_phase(
            {m_context.installing ? TaskPhase::Kind::Installing : TaskPhase::Kind::Repairing, {}});
        TransferTally tally(&m_context.progress, total, std::chrono::steady_clock::now());
        tally.show_capped(m_context.options.rate_limit);
        auto repaired = repair_each(damaged, tally);
        // The marker goes at the end, after the old bytes of every file replaced, whatever
        // happened to the others.
        remove_replaced_marker_later(m_context);
        QV_TRY(repaired);
        tally.publish(true);
        return {};
    }

    Result<> repair_each(const std::vector<const protocol::IndexedFile*>& damaged,
                         TransferTally& tally) {
        std::size_t done = 0;
        for (const protocol::IndexedFile* file : damaged) {
            m_context.progress.set_status(fmt::format(
                "{} files: {} of {} ({})", m_context.installing ? "Installing" : "Repairing",
                ++done, damaged.size(), file->path));
            m_context.progress.set_current_file(file->path);
            QV_TRY_ASSIGN(std::uint64_t fetched,
                          repair_file(m_context, *m_index, *file, tally, &failed_servers(),
                                      may_write_in_place(file)));
            m_outcome.fetched += fetched;
            ++m_outcome.repaired;
        }
        return {};
    }

    // A file with a sector that cannot be read is rebuilt as a new file: the bad sector may not
    // take the chunk written over it, and a new file is given other blocks.
    bool may_write_in_place(const protocol::IndexedFile* file) const {
        return !m_unreadable.contains(file);
    }

    FailedServers& failed_servers() {
        return m_context.failed_servers != nullptr ? *m_context.failed_servers : m_failed_servers;
    }

    const RepairContext& m_context;
    const protocol::ClientIndex* m_index;
    std::set<const protocol::IndexedFile*> m_unreadable; // the damaged files that could not be read
    std::optional<protocol::ClientIndex> m_fetched_index;
    std::vector<std::string> m_game_exe_hashes; // what a missing game executable is checked by
    CheckOutcome m_outcome;
    bool m_warned_behind = false;
    FailedServers m_failed_servers; // of the check, where the context has none
};

} // namespace

namespace {

bool is_named_index(std::string_view text, const protocol::IndexReference& reference) {
    return text.size() == reference.size &&
           hashing::blake3_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()),
                                         text.size())) == reference.hash;
}

// The index text the manifest names, from its URL, then its mirrors.
Result<std::string> fetch_index_text(const net::HttpClient& client,
                                     const protocol::Manifest& manifest,
                                     const net::ClientOptions& options, FailedServers* failed) {
    if (!manifest.client_index)
        return fail("The manifest names no client index: files can be checked, not repaired");
    const protocol::IndexReference& reference = *manifest.client_index;
    std::vector<std::string> sources = download_sources(manifest.mirrors, reference.url);
    if (failed != nullptr)
        sources = failed->ordered(sources);
    Error last{"no server was asked"};
    SourceRounds rounds(sources, options, {}, failed); // one round, without retries
    while (true) {
        const std::string& url = rounds.url();
        QV_LOG_INFO(k_repair_target, "Fetching the client index: {}", url);
        net::Request request{.method = "GET", .url = url, .headers = {}, .body = {}};
        auto response = net::send(client, request, rounds.options(), reference.size);
        if (!response)
            last = response.error().error;
        else if (!net::is_success(response->status))
            last = Error(fmt::format("HTTP {}", net::status_text(response->status)));
        else if (!is_named_index(response->body, reference))
            last = Error(fmt::format("it is not the index the manifest names ({} bytes with the "
                                     "hash {})",
                                     reference.size, reference.hash));
        else
            return std::move(response->body);
        QV_LOG_WARN(k_repair_target, "The client index {} could not be fetched: {}", url, last);
        FailedAttempt attempt{.server_side = response ? server_failed(response->status)
                                                      : server_failed(response.error())};
        if (rounds.fail_over(attempt) != SourceRounds::Step::NextServer)
            break;
    }
    return fail_wrapping(last, fmt::format("Failed to fetch the client index {}", reference.url));
}

// The index kept in the game folder, when it is the one the manifest names.
std::optional<std::string> kept_index_text(const fs::path& game_dir,
                                           const protocol::Manifest& manifest) {
    if (game_dir.empty() || !manifest.client_index)
        return std::nullopt;
    auto text = platform::read_file(game_dir / protocol::k_kept_index_file_name,
                                    manifest.client_index->size);
    if (!text || !is_named_index(*text, *manifest.client_index))
        return std::nullopt;
    return std::move(*text);
}

// Only time depends on it: an index that cannot be kept is fetched again next start.
void keep_index_text(const fs::path& game_dir, std::string_view text) {
    auto file = platform::AtomicFile::create(game_dir / protocol::k_kept_index_file_name);
    Result<> kept = file ? file->write(text) : Result<>(std::unexpected(file.error()));
    if (kept)
        kept = file->commit();
    if (!kept)
        QV_LOG_WARN(k_repair_target, "The client index is fetched again next start: {}",
                    kept.error());
}

} // namespace

Result<protocol::ClientIndex> fetch_client_index(const net::HttpClient& client,
                                                 const protocol::Manifest& manifest,
                                                 const net::ClientOptions& options,
                                                 FailedServers* failed, const fs::path& game_dir,
                                                 const std::optional<hashing::CacheKey>& key) {
    bool keeps_decoded = key && !game_dir.empty() && manifest.client_index;
    if (keeps_decoded) {
        if (auto decoded = read_decoded_index(game_dir, *manifest.client_index, *key))
            return std::move(*decoded);
    }
    std::optional<std::string> text = kept_index_text(game_dir, manifest);
    bool fetched = !text;
    if (fetched) {
        QV_TRY_ASSIGN(text, fetch_index_text(client, manifest, options, failed));
    }
    auto index = protocol::decode_client_index(*text);
    if (!index)
        return fail_wrapping(index.error(), fmt::format("The client index {} cannot be used",
                                                        manifest.client_index->url));
    if (fetched && !game_dir.empty())
        keep_index_text(game_dir, *text);
    if (keeps_decoded)
        keep_decoded_index(game_dir, *index, *manifest.client_index, *key);
    return index;
}

const protocol::IndexedFile* find_indexed_file(const protocol::ClientIndex& index,
                                               std::string_view path) {
    for (const protocol::IndexedFile& file : index.files) {
        if (same_game_path(file.path, path))
            return &file;
    }
    return nullptr;
}

const protocol::IndexedFile* chunked_file_of(const protocol::ClientIndex& index,
                                             const protocol::FilePatch& patch) {
    if (patch.size <= protocol::k_chunked_file_size || index.last_id < patch.id)
        return nullptr;
    const protocol::IndexedFile* file = find_indexed_file(index, patch.path);
    if (file == nullptr || file->chunks.empty() || file->size != patch.size ||
        !equals_ignore_ascii_case(file->content, patch.hash))
        return nullptr;
    return file;
}

bool may_fetch_index_for(const protocol::IndexReference& reference,
                         const protocol::FilePatch& patch) {
    return patch.size > protocol::k_chunked_file_size && reference.size < patch.size;
}

Result<CheckOutcome> check_and_repair(const RepairContext& context, CheckScope scope,
                                      const protocol::ClientIndex* index) {
    CheckRun run(context, index);
    return scope == CheckScope::Everything ? run.check_everything() : run.check_vouched();
}

} // namespace qv::update
