/*
 * Proves a release before it is published, by updating a copy of the old client with it and
 * comparing the outcome with the new client. The copy goes under the work directory and is updated
 * by the update library's own patch run, with an HTTP client that takes the downloads from a map
 * of URLs to local files. The result is then scanned afresh and compared both ways, so that
 * missing, differing and surplus files are all found. Differences are gathered first and told
 * together in one error.
 */
#include "release_check.hpp"

#include "base/hex.hpp"
#include "base/shared.hpp"
#include "base/text.hpp"
#include "grf/diff.hpp"
#include "hashing/file_hash.hpp"
#include "hashing/file_hasher.hpp"
#include "net/http.hpp"
#include "platform/files.hpp"
#include "protocol/manifest.hpp"
#include "update/patch_run.hpp"
#include "update/patcher.hpp"
#include "update/progress.hpp"

#include <fmt/format.h>
#include <vector>

namespace qv::tool {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t k_chunk_size = 1024 * 1024;
constexpr std::size_t k_differences_shown = 20;

// Answers the patch run's downloads from local files, as the file host will serve them.
class LocalSiteClient : public net::HttpClient {
public:
    // Keeps a reference to the map, which must outlive the client.
    explicit LocalSiteClient(const std::map<std::string, fs::path>& site) : m_site(site) {}

    net::HttpResult<long> send_streamed(const net::Request& request, const net::ClientOptions&,
                                        const net::HeadHandler& on_head,
                                        const net::ChunkHandler& on_chunk) const override {
        // The URL must match a key of the map exactly. One that is not listed is answered with
        // status 404, as a host would, and not with an HttpError, so the patch run meets a missing
        // file the way it would online.
        auto found = m_site.find(request.url);
        long status = found == m_site.end() ? 404 : 200;
        auto keep = on_head(net::ResponseHead{status, std::nullopt});
        // The error kind tells whose failure it was: Handler for one the caller's callbacks
        // returned, Body for a local file that could not be opened or read. A head handler that
        // returns false is no failure: the status is returned and the body is not sent.
        if (!keep)
            return std::unexpected(net::HttpError{net::HttpError::Kind::Handler, keep.error()});
        if (!*keep || status != 200)
            return status;
        auto file = platform::File::open_read(found->second);
        if (!file)
            return std::unexpected(net::HttpError{net::HttpError::Kind::Body, file.error()});
        std::vector<char> buffer(k_chunk_size);
        while (true) {
            auto count = file->read(std::as_writable_bytes(std::span(buffer)));
            if (!count)
                return std::unexpected(net::HttpError{net::HttpError::Kind::Body, count.error()});
            if (*count == 0)
                return status;
            auto taken = on_chunk(std::span<const char>(buffer.data(), *count));
            if (!taken)
                return std::unexpected(
                    net::HttpError{net::HttpError::Kind::Handler, taken.error()});
        }
    }

private:
    const std::map<std::string, fs::path>& m_site;
};

// Without a progress line the reporter is empty, so code here that calls it directly tests it
// first. With one, the label is started at once, which also resets the counts and the rate.
WorkProgress report(ProgressLine* progress, const std::string& label) {
    if (progress == nullptr)
        return {};
    progress->start(label);
    return progress->reporter();
}

Result<> copy_client(const ClientFiles& files, const fs::path& to, ProgressLine* progress) {
    std::uint64_t total = 0, copied = 0;
    for (const auto& [game_path, file] : files) {
        std::error_code code;
        total += fs::file_size(file, code);
    }
    WorkProgress reporter = report(progress, "Copying the old client");
    for (const auto& [game_path, file] : files) {
        fs::path target = to / path_from_utf8(game_path);
        std::error_code code;
        fs::create_directories(target.parent_path(), code);
        // The copy is tried only when the directory could be made, so the check below covers both
        // steps with one code.
        if (!code)
            fs::copy_file(file, target, code);
        if (code)
            return fail("cannot copy {} for the check: {}", path_text(file),
                        platform::error_text(code));
        copied += fs::file_size(target, code);
        if (reporter)
            reporter(copied, total);
    }
    return {};
}

// Decodes the same text that is to be published, so a manifest the decoder refuses fails the check
// here. The copy is treated as a client that has applied everything up to applied_id: with 7,
// patches 8 and 9 are pending while 6 and 7 are passed over.
Result<> run_patches(const ReleaseCheckInput& input, const fs::path& game_dir) {
    QV_TRY_ASSIGN(protocol::Manifest manifest, protocol::decode_manifest(input.manifest_text));
    update::Patcher patcher;
    patcher.config.game_dir = game_dir;
    patcher.state.last_applied_patch_id = input.applied_id;
    for (const protocol::PatchEntry& entry : manifest.patches) {
        if (entry.id() > input.applied_id)
            patcher.pending_patches.push_back(entry);
    }
    // The hashes the release vouches for are taken from this run's result and checked after it.
    manifest.file_hashes.clear();
    patcher.manifest = std::move(manifest);
    // Counted before the patcher is moved into the shared value below.
    std::uint64_t download_total = update::download_bytes(patcher.pending_patches);
    auto shared = make_shared_value(std::move(patcher));
    update::UpdateProgress progress;
    if (WorkProgress reporter = report(input.progress, "Updating the copy")) {
        // The snapshot's fraction is turned back into bytes for the progress line: 0.25 of a 400
        // MiB download is reported as 100 MiB. The reporter is captured by value because the
        // observer outlives this block.
        progress.observe([reporter, download_total](const update::ProgressSnapshot& snapshot) {
            reporter(static_cast<std::uint64_t>(snapshot.progress * download_total),
                     download_total);
        });
    }
    LocalSiteClient client(input.site);
    hashing::FileHasher hasher(game_dir);
    // The copy is compared as soon as it is updated: the backups go before that, not at exit.
    platform::DeferredRemovals backups;
    // The result is held rather than returned at once, so that the backups are removed after a
    // failed run too.
    auto applied = update::apply_patches(shared, progress, client, hasher,
                                         net::download_client_options(), backups);
    backups.run();
    return applied;
}

// How one file of the updated copy differs from NEW's, or nothing: byte for byte, or for GRFs
// entry by entry (a merge may lay out the same entries differently).
Result<std::optional<std::string>> difference(const std::string& game_path, const fs::path& ours,
                                              const fs::path& wanted, const fs::path& scratch,
                                              ProgressLine* progress) {
    // Equal hashes settle most of the work cheaply; the entry by entry comparison is left to GRFs
    // whose bytes differ. A file that cannot be hashed is an error that ends the whole check.
    QV_TRY_ASSIGN(std::string hash,
                  hashing::compute_file_hash(ours, report(progress, "Checking " + game_path)));
    QV_TRY_ASSIGN(std::string wanted_hash,
                  hashing::compute_file_hash(wanted, report(progress, "Checking " + game_path)));
    if (hash == wanted_hash)
        return std::optional<std::string>();
    if (!equals_ignore_ascii_case(path_text(ours.extension()), ".grf"))
        return fmt::format("{}: its content differs", game_path);
    auto counts =
        grf::write_grf_diff(ours, wanted, scratch, report(progress, "Comparing " + game_path));
    // A GRF that cannot be compared is listed as a difference with its reason, so the other files
    // are still checked.
    if (!counts)
        return fmt::format("{}: {}", game_path, counts.error().message());
    if (counts->changed + counts->added + counts->deleted == 0)
        return std::optional<std::string>();
    // The diff leads from our copy to the wanted file: what it would add is missing from ours, and
    // what it would delete is there in excess.
    return fmt::format("{}: {} entries differ, {} missing, {} too many", game_path, counts->changed,
                       counts->added, counts->deleted);
}

// The first pass goes through the wanted files and finds missing and differing ones; the second
// goes through ours and finds those NEW does not have.
Result<std::vector<std::string>> differences(const ClientFiles& ours, const ClientFiles& wanted,
                                             const fs::path& scratch, ProgressLine* progress) {
    std::vector<std::string> found;
    for (const auto& [game_path, file] : wanted) {
        auto copy = ours.find(game_path);
        if (copy == ours.end()) {
            found.push_back(game_path + ": missing");
            continue;
        }
        QV_TRY_ASSIGN(auto differs, difference(game_path, copy->second, file, scratch, progress));
        if (differs)
            found.push_back(std::move(*differs));
    }
    for (const auto& [game_path, file] : ours) {
        if (!wanted.contains(game_path))
            found.push_back(game_path + ": should not be there");
    }
    return found;
}

std::string listed(const std::vector<std::string>& lines) {
    std::string text;
    // Of 23 lines the first 20 are shown, followed by "... and 3 more".
    for (std::size_t i = 0; i < lines.size() && i < k_differences_shown; ++i)
        text += "\n  " + lines[i];
    if (lines.size() > k_differences_shown)
        text += fmt::format("\n  ... and {} more", lines.size() - k_differences_shown);
    return text;
}

} // namespace

// Both file lists are dereferenced unchecked, so old_files and new_files must be set; progress may
// be null.
Result<fs::path> check_release(const ReleaseCheckInput& input) {
    fs::path game_dir = input.work / "client";
    QV_TRY(copy_client(*input.old_files, game_dir, input.progress));
    if (auto ran = run_patches(input, game_dir); !ran)
        return fail("the check failed: a copy of the old client could not be brought up to date "
                    "from the files to publish: {}",
                    ran.error().message());
    // Scanned after the run, because patches may add or remove files and the old list no longer
    // describes the copy.
    QV_TRY_ASSIGN(ClientFiles updated, scan_client(game_dir));
    QV_TRY_ASSIGN(
        std::vector<std::string> found,
        differences(updated, *input.new_files, input.work / "compare.json", input.progress));
    // The line is cleared before an error is returned, so that the message does not land behind
    // it.
    if (input.progress != nullptr)
        input.progress->clear();
    if (!found.empty())
        return fail("the check failed: a copy of the old client brought up to date from the files "
                    "to publish differs from the new client:{}",
                    listed(found));
    // The updated copy stays on disk, and the caller gets its path.
    return game_dir;
}

} // namespace qv::tool
