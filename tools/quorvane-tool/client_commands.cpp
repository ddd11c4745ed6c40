// quorvane-tool client verify DIR --index FILE_OR_URL, client cost SITE_OR_MANIFEST --client DIR
// and site prune SITE
#include "base/hex.hpp"
#include "base/text.hpp"
#include "client_index_publish.hpp"
#include "commands.hpp"
#include "download_cost.hpp"
#include "hashing/file_hash.hpp"
#include "hashing/file_hasher.hpp"
#include "manifest_file.hpp"
#include "net/client_settings.hpp"
#include "net/http.hpp"
#include "platform/files.hpp"
#include "precompressed.hpp"
#include "progress_line.hpp"
#include "protocol/client_index.hpp"
#include "protocol/manifest.hpp"
#include "protocol/state.hpp"
#include "release_manifest.hpp"
#include "release_plan.hpp"

#include <cstdio>
#include <memory>
#include <set>

namespace qv::tool {

namespace {

namespace fs = std::filesystem;

Result<std::string> index_text(const std::string& source) {
    if (starts_with_ignore_ascii_case(source, "http://") ||
        starts_with_ignore_ascii_case(source, "https://")) {
        net::Request request{.method = "GET", .url = source, .headers = {}, .body = {}};
        auto response = net::send(net::system_http_client(), request,
                                  net::download_client_options(), protocol::k_max_index_size);
        // Two separate failures: no response at all, and a response whose status is not a success.
        // Without the second check the body of an error page would go on to the decoder.
        if (!response)
            return fail_wrapping(response.error().error, fmt::format("cannot fetch {}", source));
        if (!net::is_success(response->status))
            return fail("cannot fetch {}: HTTP {}", source, net::status_text(response->status));
        return std::move(response->body);
    }
    auto text = platform::read_file(path_from_utf8(source), protocol::k_max_index_size);
    if (!text)
        return fail_wrapping(text.error(), fmt::format("cannot read {}", source));
    return text;
}

// A fetch or read failure is passed on as it is, since index_text already names the source; a
// decoding failure gets the source added here.
Result<protocol::ClientIndex> load_index(const std::string& source) {
    QV_TRY_ASSIGN(std::string text, index_text(source));
    auto index = protocol::decode_client_index(text);
    if (!index)
        return fail_wrapping(index.error(), fmt::format("{} is not a client index", source));
    return index;
}

// What the folder holds of the index's files, as the patcher's check compares them.
Result<> verify_client(const std::string& dir, const std::string& index_source) {
    QV_TRY_ASSIGN(protocol::ClientIndex index, load_index(index_source));
    fs::path root = path_from_utf8(dir);
    QV_TRY_ASSIGN(ClientFiles held, scan_client(root));
    std::set<std::string> listed;
    std::size_t missing = 0, damaged = 0;
    ProgressLine progress;
    for (const protocol::IndexedFile& file : index.files) {
        // Paths are compared in upper case, so "Data/A.grf" in the index and "data/a.grf" on disk
        // count as the same file when the extras are looked for below.
        listed.insert(windows_upper_case(file.path));
        fs::path path = root / path_from_utf8(file.path);
        std::error_code code;
        // Does not follow links: a symbolic link or a folder where the file should be is reported
        // as missing, just as an absent file is.
        auto status = fs::symlink_status(path, code);
        if (status.type() != fs::file_type::regular) {
            std::printf("missing  %s\n", escape_control_characters(file.path).c_str());
            ++missing;
            continue;
        }
        std::uint64_t size = fs::file_size(path, code);
        std::string why;
        // The size is compared first because it costs no reading; a file of the wrong size is
        // never hashed.
        if (size != file.size) {
            why = fmt::format("{} bytes instead of {}", size, file.size);
        } else {
            progress.start("Checking " + file.path);
            // Compared with file.hash, not file.content, so the hash has to be of the kind
            // index_file chose for that field, which also comes from vouched_hash_kind.
            auto hash = hashing::compute_hash(path, hashing::vouched_hash_kind(path));
            // Cleared before any result is printed, so that a "damaged" line does not run into the
            // progress text.
            progress.clear();
            if (!hash)
                why = fmt::format("cannot be read: {}", hash.error());
            else if (*hash != file.hash)
                why = "its hash differs";
        }
        if (!why.empty()) {
            std::printf("damaged  %s (%s)\n", escape_control_characters(file.path).c_str(),
                        why.c_str());
            ++damaged;
        }
    }
    std::size_t extra = 0;
    // Whatever the scan found that no index entry accounts for; `listed` must be complete by now,
    // which is why this is a second loop.
    for (const auto& [path, local] : held) {
        if (!listed.contains(windows_upper_case(path))) {
            std::printf("extra    %s\n", escape_control_characters(path).c_str());
            ++extra;
        }
    }
    std::printf("%s checked: %zu missing, %zu damaged, %s not in the index\n",
                count_noun(index.files.size(), "file", "files").c_str(), missing, damaged,
                count_noun(extra, "file", "files").c_str());
    // Extra files are listed and counted but do not fail the command; one missing or damaged file
    // does.
    if (missing + damaged > 0)
        return fail("{} does not hold the client the index describes", dir);
    return {};
}

// Publishes the index of the client in DIR and prints the manifest's "client_index" record.
Result<> index_client(const std::string& dir, const std::string& site, const std::string& base_url,
                      std::uint32_t last_id) {
    fs::path root = path_from_utf8(dir);
    QV_TRY_ASSIGN(ClientFiles files, scan_client(root));
    hashing::FileHasher hasher(root);
    ProgressLine progress;
    std::set<std::string> changed;
    // Without an earlier index every file is read and hashed anew, and the empty `changed` set has
    // no effect.
    QV_TRY_ASSIGN(protocol::ClientIndex index, build_client_index({.client = &files,
                                                                   .last_id = last_id,
                                                                   .earlier = nullptr,
                                                                   .changed = &changed,
                                                                   .hasher = &hasher,
                                                                   .progress = &progress}));
    HostedFiles hosted(path_from_utf8(site));
    // The `false` is dry_run: blobs and index are really written. A failure returns from here, so
    // the save and the printed record below happen only after a complete publish.
    QV_TRY_ASSIGN(Json reference, publish_client_index(index, files, path_from_utf8(site), base_url,
                                                       false, hosted));
    hosted.save();
    // The record goes to standard output as one line of JSON, to be put into the manifest as its
    // "client_index".
    std::printf("%s\n", reference.dump().c_str());
    return {};
}

// The client index `reference` names, read from the site beside the manifest (by the last
// segment of its URL) when it is the one named, byte for byte.
std::optional<protocol::ClientIndex> site_index(const fs::path& site,
                                                const protocol::IndexReference& reference) {
    // Only the last segment of the URL is used, so the index must lie directly in the site folder,
    // whatever host or path the URL has.
    auto text = platform::read_file(site / path_from_utf8(last_segment(reference.url)),
                                    protocol::k_max_index_size);
    // The order matters: the text is touched only once the read has succeeded, and the cheap size
    // comparison spares hashing a file that cannot match.
    if (!text || text->size() != reference.size ||
        hashing::blake3_hex(std::span(reinterpret_cast<const std::uint8_t*>(text->data()),
                                      text->size())) != reference.hash)
        return std::nullopt;
    // An index that does not decode is treated like one that is not there; the caller prints a
    // note and carries on without it.
    auto index = protocol::decode_client_index(*text);
    return index ? std::optional(std::move(*index)) : std::nullopt;
}

// What a player with the client in `client_dir` downloads of the manifest's entries it has not
// applied (its patcher_state.json says which), entry by entry.
Result<> client_cost(const std::string& site_or_manifest, const std::string& client_dir,
                     const std::string& patcher_executable) {
    fs::path given = path_from_utf8(site_or_manifest);
    std::error_code code;
    // A folder stands for the manifest.json inside it; otherwise the argument is the manifest and
    // its parent folder is the site. So "out" and "out/manifest.json" lead to the same pair of
    // paths.
    bool is_site = fs::is_directory(given, code);
    fs::path manifest_path = is_site ? given / "manifest.json" : given;
    fs::path site = is_site ? given : manifest_path.parent_path();
    fs::path client = path_from_utf8(client_dir);
    if (!fs::is_directory(client, code))
        return fail("{} is not a folder", client_dir);
    auto text = platform::read_file(manifest_path, protocol::k_max_manifest_size);
    if (!text)
        return fail_wrapping(text.error(), fmt::format("cannot read {}", path_text(manifest_path)));
    auto manifest = protocol::decode_manifest(*text);
    if (!manifest)
        return fail_wrapping(manifest.error(),
                             fmt::format("{} is not a manifest", path_text(manifest_path)));
    std::uint32_t applied = protocol::load_state(client).last_applied_patch_id;
    std::vector<protocol::PatchEntry> pending;
    // Entries are kept in manifest order. With 5 as the last applied ID, entries 4 and 5 are
    // dropped and 6 is pending; an ID equal to the applied one counts as done.
    for (const protocol::PatchEntry& entry : manifest->patches) {
        if (entry.id() > applied)
            pending.push_back(entry);
    }
    std::optional<protocol::ClientIndex> index;
    // A missing or different index is no error: the cost is still worked out, just without
    // counting any entry as changed chunks.
    if (manifest->client_index) {
        index = site_index(site, *manifest->client_index);
        if (!index)
            std::printf("The client index %s is not in %s: no entry is counted as its changed "
                        "chunks\n",
                        escape_control_characters(manifest->client_index->url).c_str(),
                        path_text(site).c_str());
    }
    std::printf("%s after patch ID %u of %s\n", client_dir.c_str(), applied,
                path_text(manifest_path).c_str());
    // The index is passed as a pointer into the local optional above, or null when there is none,
    // so that optional has to stay alive and unmoved during this call.
    print_download_cost(download_cost({.entries = pending,
                                       .index_reference = manifest->client_index,
                                       .index = index ? &*index : nullptr,
                                       .site = site,
                                       .client = client,
                                       .patcher_executable = patcher_executable}));
    return {};
}

// A name `release` publishes: "<stem>.<16 hex digits>[.<extension>]".
bool is_published_name(std::string_view name) {
    // `end` marks where the part being examined stops; at first that is the end of the name. An
    // empty name finds no dot and gives false, which prune_site relies on when a file is not a
    // gzip form.
    std::size_t end = name.size();
    // Two rounds, one for an optional extension and one for the hash. In
    // "index.0123456789abcdef.json" the first part is "json", which is not a hash; the second is
    // the 16 digits, so the name passes. With two extensions after the hash, both rounds are used
    // up and the name is refused.
    for (int tries = 0; tries < 2 && end != std::string_view::npos; ++tries) {
        std::size_t dot = name.rfind('.', end - 1);
        // A dot in first place would leave an empty stem, so such a name is not a published one.
        if (dot == std::string_view::npos || dot == 0)
            return false;
        std::string_view part = name.substr(dot + 1, end - dot - 1);
        // Upper-case digits are refused; a file with such a name is never offered for removal.
        if (part.size() == 16 && std::ranges::all_of(part, [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            }))
            return true;
        // The next round looks only to the left of this dot.
        end = dot;
    }
    return false;
}

// The file `name` is the gzip form of, if it is one ("<published name>.gz"); "" otherwise.
std::string precompressed_original(std::string_view name) {
    std::string_view suffix = k_precompressed_suffix;
    return name.ends_with(suffix) ? std::string(name.substr(0, name.size() - suffix.size())) : "";
}

// What the manifest needs of the site: each URL's file (the last segment of its path) and, with
// a client index, the index and every blob it names.
Result<std::set<std::string>> needed_files(const Json& manifest, const fs::path& site) {
    std::set<std::string> needed;
    for (const Json& entry : manifest["patches"]) {
        // An entry may name up to two files, and both are needed. Fields that are absent or not
        // strings are passed over.
        for (const char* field : {"url", "patch_url"}) {
            if (entry.contains(field) && entry[field].is_string())
                needed.insert(last_segment(entry[field].get<std::string>()));
        }
    }
    // Without a client index no blob is needed, so prune_site will treat each blob in the folder
    // as removable.
    if (!manifest.contains("client_index") || !manifest["client_index"].is_object())
        return needed;
    std::string name = last_segment(manifest["client_index"].value("url", ""));
    auto text = platform::read_file(site / path_from_utf8(name), protocol::k_max_index_size);
    // A read failure is turned into the same type as a decoding failure, so that one check handles
    // both.
    auto index = text ? protocol::decode_client_index(*text)
                      : Result<protocol::ClientIndex>(std::unexpected(text.error()));
    // This has to be an error, not an empty answer: going on would leave every blob out of the
    // needed set, and prune_site would delete files that players still fetch.
    if (!index)
        return fail_wrapping(index.error(), fmt::format("cannot read the client index {} that the "
                                                        "manifest names; nothing was removed",
                                                        path_text(site / path_from_utf8(name))));
    // The index file itself is needed too, not only the blobs it lists.
    needed.insert(name);
    for (const protocol::IndexedFile& file : index->files)
        needed.insert(protocol::blob_name(file));
    return needed;
}

// Works out everything the manifest needs before it looks for files to remove, so a manifest or
// index that cannot be read leaves the site untouched. Only files whose names have a published
// form become candidates; manifest.json and anything else put there by hand stay.
Result<> prune_site(const std::string& site_dir, const std::string& manifest_option, bool dry_run) {
    fs::path site = path_from_utf8(site_dir);
    std::string manifest_path =
        manifest_option.empty() ? path_text(site / "manifest.json") : manifest_option;
    QV_TRY_ASSIGN(Json manifest, load_manifest(manifest_path));
    QV_TRY_ASSIGN(std::set<std::string> needed, needed_files(manifest, site));
    // Candidates are gathered first and removed afterwards, because deleting while a
    // directory_iterator runs leaves it unspecified which entries it still visits.
    std::vector<std::pair<std::string, fs::path>> candidates;
    std::error_code code;
    for (const auto& item : fs::directory_iterator(site, code)) {
        std::string name = path_text(item.path().filename());
        // The gzip form is tested by the name without its suffix: "a.0123456789abcdef.json.gz" has
        // two extensions after the hash and would not pass by itself.
        if (item.is_regular_file() &&
            (is_published_name(name) || is_published_name(precompressed_original(name))))
            candidates.emplace_back(name, item.path());
    }
    // With an error code the iterator does not throw when the folder is absent; a site without
    // blobs simply adds no candidates.
    for (const auto& item : fs::directory_iterator(site / "blobs", code)) {
        std::string name = path_text(item.path().filename());
        if (item.is_regular_file() && is_hash_hex(name))
            candidates.emplace_back("blobs/" + name, item.path());
    }
    std::size_t removed = 0;
    std::uint64_t freed = 0;
    for (const auto& [name, path] : candidates) {
        // A gzip form stays as long as the file it is the form of.
        if (needed.contains(name) || needed.contains(precompressed_original(name)))
            continue;
        // Read before the removal, since afterwards there is no file left to measure.
        std::uint64_t size = fs::file_size(path, code);
        // A dry run stops at the first condition and never calls remove. In a real run the first
        // failure ends the command, and the message tells how many files are already gone.
        if (!dry_run && !fs::remove(path, code))
            return fail("cannot remove {}: {} ({} removed before it)", path_text(path),
                        platform::error_text(code), count_noun(removed, "file", "files"));
        std::printf("%s %s\n", dry_run ? "would remove" : "removed", name.c_str());
        ++removed;
        freed += code ? 0 : size;
    }
    std::printf("%s %s (%s); kept %s that %s needs\n", dry_run ? "Would remove" : "Removed",
                count_noun(removed, "file", "files").c_str(),
                size_text(freed, 2, SizeUnit::Binary).c_str(),
                count_noun(needed.size(), "file", "files").c_str(), manifest_path.c_str());
    return {};
}

} // namespace

// Only sets up the parsing: each callback stores a function in command.run, which is executed
// later, after logging is ready. The option values live in shared pointers because CLI11 writes to
// them after this function has returned; the lambdas hold copies of those pointers to keep them
// alive.
void register_client_commands(CLI::App& app, Command& command) {
    CLI::App* client = app.add_subcommand("client", "Check a client folder against a release");
    // Exactly one subcommand has to be given, so at most one callback under "client" sets
    // command.run.
    client->require_subcommand(1);
    // Shared by "verify" and "index"; they can use one string because the two are never given
    // together.
    auto dir = std::make_shared<std::string>();
    auto index = std::make_shared<std::string>();
    CLI::App* verify = client->add_subcommand(
        "verify", "List what DIR lacks, holds damaged, or holds beyond the client index");
    verify->add_option("DIR", *dir, "The client folder")->required();
    verify->add_option("--index", *index, "The client index: a file or an http(s) URL")->required();
    verify->callback([&command, dir, index] {
        command.run = [dir, index] { return verify_client(*dir, *index); };
    });

    auto source = std::make_shared<std::string>();
    auto client_dir = std::make_shared<std::string>();
    // This initial value is the default when --patcher-exe is left out, and capture_default_str
    // puts it into the help text.
    auto patcher_executable = std::make_shared<std::string>("quorvane-patcher.exe");
    CLI::App* cost = client->add_subcommand(
        "cost", "Print what a player with the client in --client downloads of the published "
                "release, entry by entry, against the whole files");
    cost->add_option("SITE_OR_MANIFEST", *source,
                     "The folder the file host serves (its manifest.json), or a manifest in it")
        ->required();
    cost->add_option("--client", *client_dir, "The player's client folder")->required();
    cost->add_option("--patcher-exe", *patcher_executable,
                     "The patcher's file name, whose updates come whole")
        ->capture_default_str();
    cost->callback([&command, source, client_dir, patcher_executable] {
        command.run = [=] { return client_cost(*source, *client_dir, *patcher_executable); };
    });

    auto site_option = std::make_shared<std::string>();
    auto base_url = std::make_shared<std::string>();
    auto last_id = std::make_shared<std::uint32_t>(0);
    CLI::App* index_command = client->add_subcommand(
        "index", "Publish the client index of DIR to SITE and print the manifest's client_index "
                 "record (release does this itself)");
    index_command->add_option("DIR", *dir, "The client as players hold it")->required();
    index_command->add_option("--site", *site_option, "Folder the file host serves")->required();
    index_command->add_option("--base-url", *base_url, "URL of that folder")->required();
    index_command->add_option("--last-id", *last_id, "The last manifest entry DIR includes")
        ->required();
    index_command->callback([&command, dir, site_option, base_url, last_id] {
        // Copies the pointers, not the strings; the values are read when the command runs.
        command.run = [=] { return index_client(*dir, *site_option, *base_url, *last_id); };
    });

    CLI::App* site = app.add_subcommand("site", "Look after the folder the file host serves");
    site->require_subcommand(1);
    auto site_dir = std::make_shared<std::string>();
    // Stays empty when --manifest is not given, which prune_site takes as SITE/manifest.json.
    auto manifest = std::make_shared<std::string>();
    auto dry_run = std::make_shared<bool>(false);
    CLI::App* prune = site->add_subcommand(
        "prune", "Remove the patches, blobs and indexes the current manifest no longer needs");
    prune->add_option("SITE", *site_dir, "Folder the file host serves")->required();
    prune->add_option("--manifest", *manifest,
                      "The manifest players fetch (default "
                      "SITE/manifest.json)");
    prune->add_flag("--dry-run", *dry_run, "Only print what would be removed");
    prune->callback([&command, site_dir, manifest, dry_run] {
        command.run = [=] { return prune_site(*site_dir, *manifest, *dry_run); };
    });
}

} // namespace qv::tool
