// quorvane-tool release: everything that turns yesterday's client folder into today's, published
// in one command once a copy of the old client, updated from it alone, equals the new one.
#include "base/hex.hpp"
#include "base/text.hpp"
#include "client_index_publish.hpp"
#include "commands.hpp"
#include "download_cost.hpp"
#include "hashing/file_hasher.hpp"
#include "hashing/hash_cache.hpp"
#include "hosted_files.hpp"
#include "manifest_file.hpp"
#include "manifest_publish.hpp"
#include "platform/files.hpp"
#include "precompressed.hpp"
#include "progress_line.hpp"
#include "protocol/state.hpp"
#include "release_check.hpp"
#include "release_deltas.hpp"
#include "release_manifest.hpp"
#include "release_plan.hpp"

#include <cstdio>
#include <fmt/format.h>
#include <memory>
#include <random>

namespace qv::tool {

namespace {

namespace fs = std::filesystem;

struct ReleaseOptions {
    std::string old_dir;
    std::string new_dir;
    std::string site;
    std::string base_url;
    std::string manifest; // default: SITE/manifest.json
    std::vector<std::string> vouch;
    std::vector<std::string> mirrors; // PREFIX=ALTERNATIVE
    std::vector<std::string> keys;
    std::optional<unsigned> expires_in_days;
    std::string version;
    std::string grf_layout; // default: kept, or in place for a new manifest
    std::string patcher_executable = "quorvane-patcher.exe";
    std::string news_file;   // the launcher's news, replaced when given
    std::string players_dir; // where the client as players have it afterwards goes
    std::size_t delta_versions = k_default_delta_versions;
    bool new_manifest = false; // --manifest may name a file that does not exist yet
    bool dry_run = false;
};

// A scratch folder for the release's patches and check, removed when the release ends. Inside
// SITE, so that published patches are only renamed into place.
class Staging {
public:
    // A dry run works under the system's temporary folder and leaves SITE alone, with a random
    // name to keep runs apart. A real run uses one fixed name inside SITE, which is how the next
    // run finds and removes a leftover.
    static Result<Staging> create(const fs::path& site, bool dry_run) {
        std::error_code code;
        fs::path path = dry_run
                            ? fs::temp_directory_path(code) /
                                  fmt::format("quorvane-release-{:016x}", std::random_device{}())
                            : site / ".quorvane-release.tmp";
        if (!dry_run) {
            fs::create_directories(site, code);
            fs::remove_all(path, code); // what a release that was stopped left behind
        }
        // "patches" receives what plan_release writes. The copy of the client made by
        // check_release goes beside it.
        if (!code)
            fs::create_directories(path / "patches", code);
        if (code)
            return fail("cannot write in {}: {}", path_text(dry_run ? path : site),
                        platform::error_text(code));
        return Staging(path);
    }
    // Empties the source's path, so that the destructor of the moved-from object does not delete
    // the folder the new one now owns.
    Staging(Staging&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}
    Staging& operator=(Staging&&) = delete;
    ~Staging() {
        // A destructor has nobody to report to, so a folder that cannot be removed is left without
        // an error.
        std::error_code ignored;
        if (!m_path.empty())
            fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    explicit Staging(fs::path path) : m_path(std::move(path)) {}
    fs::path m_path;
};

// Points at the two file lists held by release() and owns nothing, so it must not outlive them.
struct ClientSides {
    const ClientFiles* old_files;
    const ClientFiles* new_files;
};

const char* type_name(PlannedEntry::Type type) {
    switch (type) {
    case PlannedEntry::Type::File:
        return "file";
    case PlannedEntry::Type::Grf:
        return "grf";
    case PlannedEntry::Type::Delete:
        return "delete";
    }
    return "";
}

Result<> check_signing(const ReleaseOptions& options, const std::string& manifest_path) {
    QV_TRY(check_signed_by(manifest_path, options.keys));
    if (options.keys.empty() && options.expires_in_days)
        return fail("--expires-in needs --key: only a signed manifest carries an expiry");
    return {};
}

// A manifest that does not exist is made anew; where --manifest names one, that is more likely
// a typo than a new site.
Result<> check_manifest_exists(const ReleaseOptions& options, const std::string& manifest_path) {
    std::error_code code;
    // With the default path a missing manifest is accepted, as on the first release to a new site.
    // Only a path given by --manifest has to exist, unless --new-manifest is set.
    if (options.manifest.empty() || options.new_manifest ||
        fs::exists(fs::symlink_status(path_from_utf8(manifest_path), code)))
        return {};
    return fail("{} does not exist: give the manifest players fetch, or add --new-manifest to "
                "start a new one",
                manifest_path);
}

// Players whose patcher has applied patch N take every entry up to N as done: a release whose
// ids do not start above it (a new manifest, the wrong site) would never reach them.
Result<> check_ids_reach_players(const ReleaseOptions& options, const std::string& manifest_path,
                                 std::uint32_t first_id) {
    fs::path old_dir = path_from_utf8(options.old_dir);
    std::error_code code;
    if (!fs::exists(protocol::state_file_path(old_dir), code))
        return {};
    std::uint32_t applied = protocol::load_state(old_dir).last_applied_patch_id;
    if (first_id > applied)
        return {};
    return fail("{} says players have applied patch {}, but this release's entries in {} would "
                "start at id {}: players' patchers would take them as applied and never receive "
                "them. Give the site and manifest players fetch (--site, --manifest)",
                path_text(protocol::state_file_path(old_dir)), applied, manifest_path, first_id);
}

// Puts the checked copy, the client as players have it once updated (its state file saying which
// patch it is at), where the next release takes its OLD_DIR from.
Result<> keep_players_client(const fs::path& updated, const std::string& players_dir) {
    fs::path target = path_from_utf8(players_dir);
    std::error_code code;
    // The state stays: it says which patch the client is at, which the next release checks.
    fs::remove(updated / hashing::k_hash_cache_file_name, code);
    // A rename moves the copy without rewriting it, but works only within one file system.
    // check_folders has already made sure that the target did not exist.
    fs::rename(updated, target, code);
    if (code) { // another file system: copied instead
        // The rename's error is cleared so that the test below reports only the copy's outcome.
        // The source is left for Staging to remove.
        code.clear();
        fs::copy(updated, target, fs::copy_options::recursive, code);
    }
    if (code)
        return fail("the release is published, but the client as players have it could not be "
                    "written to {}: {} (run the same release again to write it)",
                    players_dir, platform::error_text(code));
    std::printf("Wrote the client as players have it now to %s: the next release starts from it\n",
                players_dir.c_str());
    return {};
}

// Players' patchers fetch http and https URLs only; the check serves the files itself, so a
// base URL they cannot use would pass it unnoticed.
Result<> check_base_url(const std::string& base_url) {
    std::string lowered = ascii_lower(base_url);
    for (std::string_view scheme : {"http://", "https://"}) {
        // Something other than a slash must follow the scheme, so a bare scheme or one with a
        // third slash is refused. Only the lowered copy is compared, which lets the scheme be
        // written in capitals.
        if (lowered.starts_with(scheme) && lowered.size() > scheme.size() &&
            lowered[scheme.size()] != '/')
            return {};
    }
    return fail("--base-url must be an http:// or https:// URL, not \"{}\"", base_url);
}

Result<> check_folders(const ReleaseOptions& options) {
    for (const std::string* dir : {&options.old_dir, &options.new_dir}) {
        std::error_code code;
        if (!fs::is_directory(path_from_utf8(*dir), code))
            return fail("{} is not a folder", *dir);
    }
    std::error_code code;
    // Compares the folders themselves, not their spelling, so the same folder reached by a
    // relative path or a link is caught too.
    if (fs::equivalent(path_from_utf8(options.old_dir), path_from_utf8(options.new_dir), code))
        return fail("{} and {} are the same folder: a release needs the old client and the new",
                    options.old_dir, options.new_dir);
    // Checked at the start although the folder is written last: otherwise the clash would show up
    // only after the release was published.
    if (!options.players_dir.empty() &&
        fs::exists(fs::symlink_status(path_from_utf8(options.players_dir), code)))
        return fail("{} exists already: --players-dir names a folder the release makes",
                    options.players_dir);
    return {};
}

// Puts the gzip form of a file that compresses well beside it, for the file host to send to
// patchers that accept gzip. It is made in `scratch` first: its hash names what the site must
// hold.
Result<> publish_precompressed(const PlannedEntry& entry, const fs::path& site,
                               const fs::path& scratch, HostedFiles& hosted) {
    if (entry.type != PlannedEntry::Type::Grf && !worth_compressing(path_from_utf8(entry.path)))
        return {};
    fs::path staged = scratch / "precompressed.gz";
    QV_TRY_ASSIGN(std::optional<HostedContent> content,
                  write_precompressed(entry.local, entry.size, staged));
    if (!content)
        return {}; // it hardly compresses
    auto published = hosted.publish(
        site / (entry.published_name + k_precompressed_suffix), *content,
        [&](const fs::path& part) { return platform::rename_replace(staged, part); });
    std::error_code code;
    fs::remove(staged, code); // left when the site held it already
    return published ? Result<>() : std::unexpected(published.error());
}

Result<bool> publish_file(const PlannedEntry& entry, const fs::path& site, const fs::path& scratch,
                          HostedFiles& hosted) {
    QV_TRY_ASSIGN(bool added, hosted.publish(site / entry.published_name, {entry.size, entry.hash},
                                             [&](const fs::path& part) {
                                                 return platform::copy_to_new_file(entry.local,
                                                                                   part);
                                             }));
    QV_TRY(publish_precompressed(entry, site, scratch, hosted));
    return added;
}

// Puts each file of the plan on the file host under its hashed name, unless it is there already,
// with its gzip form beside it where that is worth it.
Result<std::size_t> publish_files(const ReleasePlan& plan, const fs::path& site,
                                  const fs::path& scratch, HostedFiles& hosted) {
    std::size_t published = 0;
    for (const PlannedEntry& entry : plan.entries) {
        if (entry.type == PlannedEntry::Type::Delete)
            continue;
        QV_TRY_ASSIGN(bool added, publish_file(entry, site, scratch, hosted));
        published += added ? 1 : 0;
    }
    return published;
}

// Tells the operator which files of the site were not what their names promise: whoever or
// whatever changed them on the file host may change others.
void report_replaced(const HostedFiles& hosted) {
    for (const fs::path& file : hosted.replaced())
        std::printf("Published %s again: the file host's copy had another size or other bytes\n",
                    path_text(file).c_str());
}

void print_deltas(const ReleaseDeltas& deltas, const std::string& path, std::uint64_t size) {
    auto found = deltas.find(path);
    if (found == deltas.end())
        return;
    for (const MadeDelta& delta : found->second)
        std::printf("          from %.16s: a delta of %llu bytes (%.1f %%)\n", delta.from.c_str(),
                    static_cast<unsigned long long>(delta.size),
                    size == 0 ? 0.0 : 100.0 * static_cast<double>(delta.size) / size);
}

void print_plan(const ReleasePlan& plan, const ReleaseDeltas& deltas, std::uint32_t first_id) {
    std::size_t counts[3] = {};
    std::uint64_t download = 0;
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
        const PlannedEntry& entry = plan.entries[i];
        ++counts[static_cast<int>(entry.type)];
        download += entry.size;
        std::printf("  %5u %-7s %s", first_id + static_cast<std::uint32_t>(i),
                    type_name(entry.type), escape_control_characters(entry.path).c_str());
        if (entry.type != PlannedEntry::Type::Delete)
            std::printf(" <- %s (%llu bytes)",
                        escape_control_characters(entry.published_name).c_str(),
                        static_cast<unsigned long long>(entry.size));
        std::printf("\n");
        print_deltas(deltas, entry.path, entry.size);
    }
    std::printf("%s: %s, %s, %s; %s unchanged; a player downloads %s\n",
                count_noun(plan.entries.size(), "entry", "entries").c_str(),
                count_noun(counts[0], "file", "files").c_str(),
                count_noun(counts[1], "GRF patch", "GRF patches").c_str(),
                count_noun(counts[2], "deletion", "deletions").c_str(),
                count_noun(plan.unchanged_files, "file", "files").c_str(),
                count_noun(download, "byte", "bytes").c_str());
}

// The index of the client as players hold it after the release (the checked copy), its blobs
// published beside the patches (unless a dry run), named in the manifest. Returns it.
Result<protocol::ClientIndex> add_client_index(const ReleaseOptions& options, Json& manifest,
                                               const ReleasePlan& plan, std::uint32_t first_id,
                                               const fs::path& updated, hashing::FileHasher& hasher,
                                               ProgressLine& progress, HostedFiles& hosted) {
    QV_TRY_ASSIGN(ClientFiles players_files, scan_client(updated));
    std::set<std::string> changed;
    for (const PlannedEntry& entry : plan.entries)
        changed.insert(entry.path);
    fs::path site = path_from_utf8(options.site);
    std::optional<protocol::ClientIndex> earlier =
        earlier_client_index(manifest, site, options.base_url);
    auto last_id = static_cast<std::uint32_t>(first_id + plan.entries.size() - 1);
    QV_TRY_ASSIGN(protocol::ClientIndex index,
                  build_client_index({.client = &players_files,
                                      .last_id = last_id,
                                      .earlier = earlier ? &*earlier : nullptr,
                                      .changed = &changed,
                                      .hasher = &hasher,
                                      .progress = &progress}));
    QV_TRY_ASSIGN(manifest["client_index"],
                  publish_client_index(index, players_files, site, options.base_url,
                                       options.dry_run, hosted));
    return index;
}

// What a player on the old client downloads of the release, entry by entry, as the patcher
// chooses: the file whole, its precompressed sibling on the site, or a large file's changed
// chunks.
void print_release_cost(const ReleaseOptions& options, const Json& manifest,
                        std::vector<protocol::PatchEntry> entries, std::uint32_t first_id,
                        const protocol::ClientIndex& index) {
    for (std::size_t i = 0; i < entries.size(); ++i)
        entries[i].set_id(first_id + static_cast<std::uint32_t>(i));
    const Json& record = manifest["client_index"];
    protocol::IndexReference reference{.url = record["url"].get<std::string>(),
                                       .size = record["size"].get<std::uint64_t>(),
                                       .hash = record["hash"].get<std::string>()};
    print_download_cost(download_cost({.entries = entries,
                                       .index_reference = reference,
                                       .index = &index,
                                       .site = path_from_utf8(options.site),
                                       .client = path_from_utf8(options.old_dir),
                                       .patcher_executable = options.patcher_executable}));
}

// How many of the files a player needs of the release the manifest ends with are missing on
// the site or no longer what its index and entries say: the plan's files, the client index and
// its blobs.
std::size_t count_unsound_files(const ReleaseOptions& options, const Json& manifest,
                                const ReleasePlan& plan, HostedFiles& hosted) {
    fs::path site = path_from_utf8(options.site);
    std::size_t unsound = 0;
    for (const PlannedEntry& entry : plan.entries) {
        if (entry.type != PlannedEntry::Type::Delete &&
            !hosted.holds(site / entry.published_name, {entry.size, entry.hash}))
            ++unsound;
    }
    if (!manifest.contains("client_index"))
        return unsound;
    auto index = earlier_client_index(manifest, site, options.base_url);
    if (!index)
        return unsound + 1;
    for (const protocol::IndexedFile& file : index->files) {
        if (!hosted.holds(site / path_from_utf8(protocol::blob_name(file)),
                          {file.size, file.content}))
            ++unsound;
    }
    return unsound;
}

// Publishes the client index the manifest names, and its blobs, again from the checked copy of
// the client: it must come out as the index the manifest names.
Result<> publish_client_index_again(const ReleaseOptions& options, const Json& manifest,
                                    const ReleasePlan& plan, std::uint32_t first_id,
                                    const fs::path& updated, ProgressLine& progress,
                                    HostedFiles& hosted) {
    Json remade = manifest;
    hashing::FileHasher hasher(updated);
    QV_TRY(add_client_index(options, remade, plan, first_id, updated, hasher, progress, hosted));
    if (remade["client_index"] != manifest["client_index"])
        return fail("the client index {} names ({}) is not the one this release makes now ({}): "
                    "the client folders or the manifest have changed since it was published. "
                    "Release the client players should have as a new release",
                    options.manifest.empty() ? "the manifest" : options.manifest,
                    manifest["client_index"].dump(), remade["client_index"].dump());
    return {};
}

// The manifest ends with this release already: a run stopped after the manifest was replaced is
// finished (the players' folder), and whatever of its files the site lacks or holds changed is
// published again; one that ended is left as it is.
Result<> finish_release(const ReleaseOptions& options, const std::string& manifest_path,
                        const Json& manifest, const ReleasePlan& plan, const ClientSides& sides,
                        const fs::path& work, ProgressLine& progress, HostedFiles& hosted) {
    std::size_t count = plan.entries.size();
    std::printf("Nothing new: %s of %s %s this release already\n",
                count == 1 ? "the last entry"
                           : ("the last " + std::to_string(count) + " entries").c_str(),
                manifest_path.c_str(), count == 1 ? "is" : "are");
    std::size_t unsound = count_unsound_files(options, manifest, plan, hosted);
    if (unsound > 0 && options.dry_run)
        std::printf("Dry run: %s of this release on %s %s missing or changed; the release "
                    "publishes them again\n",
                    count_noun(unsound, "file", "files").c_str(), options.site.c_str(),
                    unsound == 1 ? "is" : "are");
    if (options.dry_run || (unsound == 0 && options.players_dir.empty())) {
        if (!options.dry_run)
            hosted.save();
        return {};
    }
    fs::path site = path_from_utf8(options.site);
    // The check downloads the plan's files: they go first.
    QV_TRY(publish_files(plan, site, work, hosted));
    const Json& patches = manifest["patches"];
    std::uint32_t first_id = patches[patches.size() - count]["id"].get<std::uint32_t>();
    QV_TRY_ASSIGN(std::string text, manifest_text(manifest));
    QV_TRY_ASSIGN(fs::path updated,
                  check_release({sides.old_files, sides.new_files, text, first_id - 1,
                                 served_files(plan, site, options.base_url), work, &progress}));
    if (unsound > 0 && manifest.contains("client_index"))
        QV_TRY(publish_client_index_again(options, manifest, plan, first_id, updated, progress,
                                          hosted));
    hosted.save();
    report_replaced(hosted);
    if (options.players_dir.empty())
        return {};
    return keep_players_client(updated, options.players_dir);
}

Result<> release(const ReleaseOptions& options) {
    QV_TRY(check_base_url(options.base_url));
    std::optional<std::string> news; // read first: a refused file costs no work
    if (!options.news_file.empty()) {
        QV_TRY_ASSIGN(news, read_news_file(options.news_file));
    }
    QV_TRY(check_folders(options));
    fs::path site = path_from_utf8(options.site);
    std::string manifest_path =
        options.manifest.empty() ? path_text(site / "manifest.json") : options.manifest;
    QV_TRY(check_manifest_exists(options, manifest_path));
    QV_TRY(check_signing(options, manifest_path));
    QV_TRY_ASSIGN(Json manifest,
                  existing_or_new_manifest(manifest_path, options.version, options.grf_layout));
    QV_TRY(add_mirrors(manifest, options.mirrors));
    if (news)
        set_news(manifest, *news);
    QV_TRY_ASSIGN(ClientFiles old_files, scan_client(path_from_utf8(options.old_dir)));
    QV_TRY_ASSIGN(ClientFiles new_files, scan_client(path_from_utf8(options.new_dir)));
    ClientSides sides{&old_files, &new_files};
    QV_TRY_ASSIGN(Staging staging, Staging::create(site, options.dry_run));
    ProgressLine progress;
    QV_TRY_ASSIGN(ReleasePlan plan, plan_release(old_files, new_files,
                                                 {staging.path() / "patches",
                                                  options.patcher_executable, &progress}));
    progress.clear();
    if (plan.entries.empty()) {
        std::printf("Nothing to release: %s holds what %s holds (%s)\n", options.new_dir.c_str(),
                    options.old_dir.c_str(),
                    count_noun(plan.unchanged_files, "file", "files").c_str());
        if (news)
            std::printf("The news was not published: a release without changes writes no "
                        "manifest; publish it with quorvane-tool manifest set-news\n");
        return {};
    }
    HostedFiles hosted(site);
    QV_TRY_ASSIGN(ReleaseDeltas deltas,
                  make_release_deltas(plan, {.old_files = &old_files,
                                             .site = site,
                                             .staging = staging.path() / "deltas",
                                             .versions = options.delta_versions,
                                             .hosted = &hosted,
                                             .progress = &progress}));
    std::vector<protocol::PatchEntry> entries;
    for (const PlannedEntry& entry : plan.entries) {
        entries.push_back(manifest_entry(entry, options.base_url));
        attach_deltas(entries.back(), deltas, options.base_url);
    }
    if (ends_with_release(manifest, entries))
        return finish_release(options, manifest_path, manifest, plan, sides, staging.path(),
                              progress, hosted);
    QV_TRY(check_old_is_what_players_have(manifest, old_files, options.old_dir));

    QV_TRY_ASSIGN(std::uint32_t first_id, next_patch_id(manifest));
    QV_TRY(check_ids_reach_players(options, manifest_path, first_id));
    QV_TRY(add_entries(manifest, plan, entries, first_id));
    std::printf("Release %s -> %s, manifest version %s\n", options.old_dir.c_str(),
                options.new_dir.c_str(),
                escape_control_characters(manifest["version"].get<std::string>()).c_str());
    print_plan(plan, deltas, first_id);

    QV_TRY_ASSIGN(std::string unvouched_text, manifest_text(manifest));
    std::map<std::string, fs::path> served = served_files(plan, site, options.base_url);
    add_served_deltas(served, deltas, site, options.base_url);
    QV_TRY_ASSIGN(fs::path updated,
                  check_release({&old_files, &new_files, unvouched_text, first_id - 1,
                                 std::move(served), staging.path(), &progress}));
    hashing::FileHasher hasher(updated); // each file hashed once for both steps
    QV_TRY_ASSIGN(std::size_t vouched,
                  vouch_for(manifest, files_to_vouch_for(options.vouch, manifest, new_files, plan),
                            updated, hasher, progress));
    QV_TRY_ASSIGN(std::string text, manifest_text(manifest));
    QV_TRY(check_vouched_hashes(text, updated, hasher));
    std::printf(
        "Check passed: a copy of the old client updated from these files equals the new "
        "one; %s (%zu vouched by this release)\n",
        count_noun(manifest["file_hashes"].size(), "vouched file matches", "vouched files match")
            .c_str(),
        vouched);
    QV_TRY_ASSIGN(protocol::ClientIndex index, add_client_index(options, manifest, plan, first_id,
                                                                updated, hasher, progress, hosted));
    QV_TRY_ASSIGN(text, manifest_text(manifest));

    std::optional<SignedManifest> signed_manifest;
    if (!options.keys.empty()) {
        QV_TRY_ASSIGN(signed_manifest, sign_manifest(options.keys, text, options.expires_in_days));
        text = signed_manifest->text;
    }
    if (options.dry_run) {
        print_release_cost(options, manifest, entries, first_id, index);
        std::printf("Dry run: nothing was written to %s or %s\n", options.site.c_str(),
                    manifest_path.c_str());
        return {};
    }
    QV_TRY_ASSIGN(std::size_t published, publish_files(plan, site, staging.path(), hosted));
    QV_TRY_ASSIGN(std::size_t published_deltas, publish_deltas(deltas, site, hosted));
    published += published_deltas;
    QV_TRY(publish_manifest(manifest_path, text, signed_manifest));
    hosted.save();
    report_replaced(hosted);
    std::printf("Published %s to %s, the client index of %s, and wrote %s%s\n",
                count_noun(published, "new file", "new files").c_str(), options.site.c_str(),
                count_noun(index.files.size(), "file", "files").c_str(), manifest_path.c_str(),
                signed_manifest ? (" and " + signature_path(manifest_path)).c_str() : "");
    print_release_cost(options, manifest, entries, first_id, index);
    if (!options.players_dir.empty())
        QV_TRY(keep_players_client(updated, options.players_dir));
    return {};
}

} // namespace

void register_release_command(CLI::App& app, Command& command) {
    auto options = std::make_shared<ReleaseOptions>();
    CLI::App* cmd = app.add_subcommand(
        "release",
        "Publish what turns the client in OLD_DIR into the one in NEW_DIR, checked first");
    cmd->add_option("OLD_DIR", options->old_dir, "The client players have")->required();
    cmd->add_option("NEW_DIR", options->new_dir, "The client they should have")->required();
    cmd->add_option("--site", options->site, "Folder the file host serves")->required();
    cmd->add_option("--base-url", options->base_url, "URL of that folder")->required();
    cmd->add_option("--manifest", options->manifest,
                    "Manifest to extend (default SITE/manifest.json)");
    cmd->add_option("--vouch", options->vouch,
                    "Game paths to vouch for in file_hashes (\"*\", \"?\"; default: every .grf "
                    "and .exe)");
    cmd->add_option("--mirror", options->mirrors,
                    "PREFIX=ALTERNATIVE: the files under URL PREFIX are also published under "
                    "ALTERNATIVE (repeatable); players fall back to it when a server fails");
    add_key_option(cmd, options->keys,
                   "Sign the manifest with this PEM key (MANIFEST.sig); repeat it to sign with "
                   "each of several keys");
    cmd->add_option("--expires-in", options->expires_in_days,
                    "With --key: days until players refuse the manifest");
    cmd->add_option("--version", options->version, "Release label (default: kept, or today)");
    cmd->add_option("--grf-layout", options->grf_layout,
                    "How players' patchers write GRF patches: in-place (appended, the header "
                    "switched) or rebuild (default: kept; in-place for a new manifest). Switch an "
                    "existing site only once its players run a patcher that knows in-place")
        ->check(CLI::IsMember({std::string(protocol::k_grf_layout_in_place),
                               std::string(protocol::k_grf_layout_rebuild)}));
    cmd->add_option("--news", options->news_file,
                    "Text file of the news the launcher shows with this release (plain UTF-8, at "
                    "most 4000 characters; default: the manifest's news is kept)");
    cmd->add_option("--patcher-exe", options->patcher_executable,
                    "The patcher's file name, replaced last")
        ->capture_default_str();
    cmd->add_option("--players-dir", options->players_dir,
                    "Write the client as players have it afterwards here (a new folder): the next "
                    "release's OLD_DIR");
    cmd->add_option("--delta-versions", options->delta_versions,
                    "How many earlier versions of each changed file get a binary delta (0: none)")
        ->capture_default_str();
    cmd->add_flag("--new-manifest", options->new_manifest,
                  "Start the manifest --manifest names when it does not exist yet");
    cmd->add_flag("--dry-run", options->dry_run, "Check and print what would be published, only");
    cmd->callback([&command, options] {
        command.run = [options] { return release(*options); };
        command.default_log_filter = "error";
    });
}

} // namespace qv::tool
