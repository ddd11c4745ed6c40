// quorvane-tool manifest: compose and check the update manifest.
#include "base/hex.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "commands.hpp"
#include "hashing/file_hash.hpp"
#include "hashing/file_hasher.hpp"
#include "manifest_file.hpp"
#include "manifest_publish.hpp"
#include "named_errors.hpp"
#include "net/rate_limit.hpp"
#include "platform/files.hpp"
#include "protocol/manifest.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace qv::tool {

namespace {

namespace fs = std::filesystem;

// The subcommands that register_manifest_commands sets up itself bind their options to one shared
// instance of this. Each command fills only the fields its own options name, and the others keep
// their defaults. An action may therefore read only what its command registers, or must treat the
// empty default as "not given".
struct ManifestOptions {
    std::string manifest;
    std::string version;
    std::string path;  // game path of the entry
    std::string local; // the local file published or hashed
    std::string base_url;
    std::string name; // published file name (default: the local file's name)
    // Kept optional so that an id given as 0 differs from none given; add_entry asks next_patch_id
    // only in the second case.
    std::optional<std::uint32_t> id;
    // Empty means the change is saved without a signature (see save_change).
    std::vector<std::string> keys;    // sign the changed manifest
    std::vector<std::string> mirrors; // PREFIX=ALTERNATIVE
    std::string rate;                 // set-download-limit's
    std::string news_file;            // set-news's
    bool clear = false;               // set-news --clear
};

// A signed manifest is changed only once its signature is checked, and is signed again with the
// change (see check_signed_by).
Result<Json> load_for_change(const ManifestOptions& options) {
    // This goes first: when the check fails, the manifest is not loaded and the caller's change is
    // never made.
    QV_TRY(check_signed_by(options.manifest, options.keys));
    return load_manifest(options.manifest);
}

// The path by which changed manifests reach the disk. manifest_text decodes the new text before
// anything is signed or published, so a change that makes the manifest invalid ends here with the
// old file untouched.
Result<> save_change(const ManifestOptions& options, const Json& manifest) {
    QV_TRY_ASSIGN(std::string text, manifest_text(manifest));
    std::optional<SignedManifest> signed_manifest;
    if (!options.keys.empty()) {
        QV_TRY_ASSIGN(signed_manifest, sign_manifest(options.keys, text, std::nullopt));
        // The text handed back by the signing replaces the one made above, so that the manifest
        // and the signature given to publish_manifest belong together.
        text = signed_manifest->text;
    }
    return publish_manifest(options.manifest, text, signed_manifest);
}

// Joins base URL and file name with exactly one slash: a base ending in "patches//" with the local
// file "out/a.grf" ends in "patches/a.grf". Only the last part of the local path is used, never
// its folders, and --name takes its place when given.
std::string published_url(const ManifestOptions& options) {
    std::string base = options.base_url;
    while (base.ends_with('/'))
        base.pop_back();
    std::string name =
        options.name.empty() ? path_text(path_from_utf8(options.local).filename()) : options.name;
    return base + "/" + name;
}

// What an entry states about the file players download, taken from the local copy. That copy must
// be the very bytes that get published.
struct LocalFile {
    std::string hash;
    std::uint64_t size;
};

// Hashing comes first, so a file that cannot be read fails there, with the path as the operator
// typed it passed along for the message.
Result<LocalFile> describe_local(const std::string& local) {
    fs::path path = path_from_utf8(local);
    QV_TRY_ASSIGN(std::string hash, about_file(hashing::compute_file_hash(path), "hash", local));
    // The overload with an error code turns a failure into a Result, as the callers expect, where
    // the other one would throw.
    std::error_code code;
    std::uint64_t size = fs::file_size(path, code);
    if (code)
        return std::unexpected(platform::system_error(code));
    return LocalFile{hash, size};
}

// Refuses a game path that does not stay below the game folder. add_entry and add_hash call it
// before they put the path into the manifest, so a refused path is never saved.
Result<> check_game_path(const std::string& path) {
    if (auto inside = relative_path_inside(path); !inside)
        return fail("{} leads outside the game directory", path);
    return {};
}

// The entry `options` describe, of `type` ("file", "grf" or "delete").
Result<protocol::PatchEntry> entry_of(const ManifestOptions& options, const std::string& type,
                                      std::uint32_t id) {
    // Answered before describe_local because a deletion has no local file: add-delete registers no
    // --local, and hashing its empty path could not work.
    if (type == "delete")
        return protocol::PatchEntry{protocol::DeleteFile{.id = id, .path = options.path}};
    QV_TRY_ASSIGN(LocalFile local, describe_local(options.local));
    if (type == "file")
        return protocol::PatchEntry{protocol::FilePatch{.id = id,
                                                        .path = options.path,
                                                        .url = published_url(options),
                                                        .hash = local.hash,
                                                        .size = local.size,
                                                        .signature = std::nullopt,
                                                        .deltas = {}}};
    // Whatever is neither "delete" nor "file" ends here, so a new type needs its own branch above.
    // The path names the archive to be changed, while hash and size describe the patch file that
    // is downloaded, not that archive.
    return protocol::PatchEntry{protocol::GrfPatch{.id = id,
                                                   .target_grf = options.path,
                                                   .patch_url = published_url(options),
                                                   .patch_hash = local.hash,
                                                   .patch_size = local.size,
                                                   .signature = std::nullopt}};
}

// Each step that can refuse the entry comes before the save, and the message is printed only after
// it. A failure on the way leaves the manifest file as it was, because the changes are made to a
// copy in memory.
Result<> add_entry(const ManifestOptions& options, const std::string& type) {
    QV_TRY_ASSIGN(Json manifest, load_for_change(options));
    QV_TRY(check_game_path(options.path));
    std::uint32_t id = 0;
    if (options.id) {
        id = *options.id;
    } else {
        // With entries 3 and 7 in the manifest the new one becomes 8. An id from --id is taken as
        // it is, without a comparison here; the decoding in save_change then judges the whole
        // manifest.
        QV_TRY_ASSIGN(id, next_patch_id(manifest));
    }
    QV_TRY_ASSIGN(protocol::PatchEntry entry, entry_of(options, type, id));
    manifest["patches"].push_back(protocol::encode_entry(entry));
    QV_TRY(save_change(options, manifest));
    std::printf("Added %s entry %u for %s\n", type.c_str(), id, options.path.c_str());
    return {};
}

// The count covers new alternatives only, so naming mirrors that are already listed reports 0. The
// manifest is still saved, and signed again if keys are given.
Result<> add_mirror(const ManifestOptions& options) {
    QV_TRY_ASSIGN(Json manifest, load_for_change(options));
    QV_TRY_ASSIGN(std::size_t added, add_mirrors(manifest, options.mirrors));
    QV_TRY(save_change(options, manifest));
    std::printf("Added %s to %s\n", count_noun(added, "mirror", "mirrors").c_str(),
                options.manifest.c_str());
    return {};
}

// The players' download cap unless they choose their own: "download_limit", or none with "off".
Result<> set_download_limit(const ManifestOptions& options) {
    // Parsed before the manifest is loaded, so a mistyped rate is reported without touching the
    // file or asking for keys.
    auto rate = net::parse_rate(options.rate);
    if (!rate)
        return fail("{} is not a download rate: give it as 2MB or 500KB (KB, MB or GB per second, "
                    "at least 64KB), or off",
                    options.rate);
    QV_TRY_ASSIGN(Json manifest, load_for_change(options));
    // A parsed rate of 0 stands for no limit. The member is then removed, not stored as a zero.
    // Any other rate is stored as the operator wrote it, not as the parsed number, so readers of
    // the manifest parse the same text again.
    if (*rate == 0)
        manifest.erase("download_limit");
    else
        manifest["download_limit"] = options.rate;
    QV_TRY(save_change(options, manifest));
    if (*rate == 0)
        std::printf("%s sets no download limit: players download as fast as they can unless they "
                    "set one (/limit)\n",
                    options.manifest.c_str());
    else
        std::printf("%s caps players' downloads at %s unless they set their own (/limit)\n",
                    options.manifest.c_str(), net::rate_text(*rate).c_str());
    return {};
}

// The news the launcher shows: the file's text, or none with --clear.
Result<> set_news_of(const ManifestOptions& options) {
    // True when both or neither are given: with a file and --clear both sides are true, with
    // nothing both are false. Exactly one of the two passes.
    if (options.clear == !options.news_file.empty())
        return fail("give either the news file or --clear");
    // Stays empty for --clear, which set_news takes as the order to remove the member.
    std::string news;
    if (!options.clear) {
        QV_TRY_ASSIGN(news, read_news_file(options.news_file));
    }
    // Loaded only after the news file has been read and checked, so unusable news is reported
    // before the manifest is looked at.
    QV_TRY_ASSIGN(Json manifest, load_for_change(options));
    set_news(manifest, news);
    QV_TRY(save_change(options, manifest));
    // Tests the text and not the flag, so the message matches what set_news did. The line count
    // adds one because read_news_file drops the line feeds at the end: three lines hold two line
    // feeds, and 2 + 1 gives 3.
    if (news.empty())
        std::printf("%s has no news: the launcher shows none\n", options.manifest.c_str());
    else
        std::printf("%s carries the news of %s (%zu lines): the launcher shows it\n",
                    options.manifest.c_str(), options.news_file.c_str(),
                    static_cast<std::size_t>(std::ranges::count(news, '\n')) + 1);
    return {};
}

// Adds the local file's hash to the accepted hashes of a game path (executables by their
// canonical hash, which does not change when the key step writes new keys).
Result<> add_hash(const ManifestOptions& options) {
    // Hashes are only added, never replaced: after a second call with a newer file, both the old
    // and the new version are accepted for that path.
    QV_TRY_ASSIGN(Json manifest, load_for_change(options));
    QV_TRY(check_game_path(options.path));
    // Taken the way the patcher's final check takes it, which goes by the game path.
    QV_TRY_ASSIGN(std::string hash,
                  hashing::compute_hash(path_from_utf8(options.local),
                                        hashing::vouched_hash_kind(path_from_utf8(options.path))));
    // A reference into the manifest, so the changes below land in it directly. Asking for a path
    // not yet listed creates its member, which is not an array yet and is made one before it is
    // searched.
    Json& list = manifest["file_hashes"][options.path];
    if (!list.is_array())
        list = Json::array();
    // Vouching for the same file twice leaves one copy of its hash, so the command can be repeated
    // without the list growing.
    if (std::ranges::find(list, Json(hash)) == list.end())
        list.push_back(hash);
    QV_TRY(save_change(options, manifest));
    std::printf("%s  %s\n", hash.c_str(), options.path.c_str());
    return {};
}

// Refuses to write over an existing file, whose entries and hashes would be lost. The new manifest
// is written by save_manifest and not by save_change, since create takes no keys: it starts out
// unsigned. The version label still passes the patcher's rules, because save_manifest decodes the
// text before writing it.
Result<> create(const ManifestOptions& options) {
    if (fs::exists(path_from_utf8(options.manifest)))
        return fail("{} exists already", options.manifest);
    protocol::Manifest manifest;
    manifest.version = options.version;
    QV_TRY(save_manifest(options.manifest, protocol::encode_manifest_json(manifest)));
    std::printf("Created %s (version %s)\n", options.manifest.c_str(), options.version.c_str());
    return {};
}

// A manifest's texts, safe to print on a terminal.
std::string shown(const std::string& text) {
    return escape_control_characters(text);
}

// The manifest's summary, and with `list_entries` each of its entries and vouched files.
Result<> show(const ManifestOptions& options, bool list_entries) {
    QV_TRY_ASSIGN(std::string text,
                  about_file(platform::read_file(path_from_utf8(options.manifest)), "read",
                             options.manifest));
    // Decoding is the whole check, and its error is what makes `validate` end with status 1. A
    // signature is not looked at here, so success says nothing about whether the manifest is
    // signed.
    QV_TRY_ASSIGN(protocol::Manifest manifest, protocol::decode_manifest(text));
    std::printf("Manifest version %s: %s, %s\n", shown(manifest.version).c_str(),
                count_noun(manifest.patches.size(), "entry", "entries").c_str(),
                count_noun(manifest.file_hashes.size(), "vouched file", "vouched files").c_str());
    // `validate` stops here with its one line; `show` goes on to the details.
    if (!list_entries)
        return {};
    for (const protocol::PatchEntry& entry : manifest.patches) {
        // Prints one line for each entry, laid out by its kind. The last branch has no type test
        // and reads only an id and a path, as a deletion has. A new kind of entry needs its own
        // branch before it, or it is printed as a deletion or fails to compile.
        std::visit(
            [](const auto& patch) {
                using T = std::decay_t<decltype(patch)>;
                if constexpr (std::is_same_v<T, protocol::FilePatch>)
                    std::printf("  %5u file    %s (%llu bytes) <- %s\n", patch.id,
                                shown(patch.path).c_str(),
                                static_cast<unsigned long long>(patch.size),
                                shown(patch.url).c_str());
                else if constexpr (std::is_same_v<T, protocol::GrfPatch>)
                    std::printf("  %5u grf     %s (%llu bytes) <- %s\n", patch.id,
                                shown(patch.target_grf).c_str(),
                                static_cast<unsigned long long>(patch.patch_size),
                                shown(patch.patch_url).c_str());
                else
                    std::printf("  %5u delete  %s\n", patch.id, shown(patch.path).c_str());
            },
            entry.value);
    }
    // Only the number of accepted hashes is printed for a path, not the hashes themselves.
    for (const auto& [path, hashes] : manifest.file_hashes)
        std::printf("  vouched %s: %s\n", shown(path).c_str(),
                    count_noun(hashes.size(), "accepted hash", "accepted hashes").c_str());
    // The prefix is repeated on each line, so a rule with two alternatives prints two lines.
    for (const protocol::MirrorRule& rule : manifest.mirrors) {
        for (const std::string& alternative : rule.alternatives)
            std::printf("  mirror  %s -> %s\n", shown(rule.prefix).c_str(),
                        shown(alternative).c_str());
    }
    return {};
}

} // namespace

// Registering only describes the commands; no manifest is read or written here. Parsing fills the
// options and runs the chosen command's callback, which stores its action in `command.run`. main
// calls that once parsing has succeeded and the logger is set up.
void register_manifest_commands(CLI::App& app, Command& command) {
    CLI::App* manifest = app.add_subcommand("manifest", "Compose and check the update manifest");
    // Makes a subcommand mandatory. It also tells unknown_word in main that the word after
    // "manifest" has to be a command, so a misspelt one gets a suggestion.
    manifest->require_subcommand(1);
    // The options are bound to these fields by reference, and parsing happens after this function
    // has returned. The callbacks hold the shared pointer and so keep the fields alive until the
    // action runs.
    auto options = std::make_shared<ManifestOptions>();
    // Wraps an action in two layers: the outer one is the callback run while parsing, the inner
    // one is what main runs later. `options` is captured by value for its lifetime, but `command`
    // by reference, so the caller's Command must outlive the parsing.
    auto on_run = [&command, options](auto action) {
        return [&command, options, action] {
            command.run = [options, action] { return action(*options); };
        };
    };

    CLI::App* create_cmd = manifest->add_subcommand("create", "Write a new, empty manifest");
    create_cmd->add_option("MANIFEST", options->manifest, "The manifest file (JSON)")->required();
    // A command's own options are matched before those of its parents, so after "create" this
    // takes the release label, while the tool's own --version flag keeps printing the tool's
    // version.
    create_cmd->add_option("--version", options->version, "Release label")->required();
    create_cmd->callback(on_run(create));

    // The options common to the three add commands. `local` is false for a deletion, which
    // publishes no file: --local, --base-url and --name are then unknown to the command instead of
    // being silently ignored.
    auto entry_options = [&](CLI::App* cmd, const char* path_help, bool local) {
        cmd->add_option("MANIFEST", options->manifest, "The manifest file (JSON)")->required();
        cmd->add_option("--path", options->path, path_help)->required();
        cmd->add_option("--id", options->id, "Patch id (default: one above the highest)");
        add_key_option(cmd, options->keys,
                       "Sign the changed manifest with this PEM key (needed once it is signed; "
                       "repeat it to sign with each of several)");
        if (local) {
            cmd->add_option("--local", options->local, "The file as it is published")->required();
            cmd->add_option("--base-url", options->base_url, "URL of the folder it is published in")
                ->required();
            cmd->add_option("--name", options->name, "Published file name (default: local name)");
        }
    };
    CLI::App* add_file = manifest->add_subcommand("add-file", "Add an entry that replaces a file");
    entry_options(add_file, "Path in the game folder", true);
    // The word passed here picks the branch in entry_of and is also printed in the success
    // message.
    add_file->callback(on_run([](const ManifestOptions& o) { return add_entry(o, "file"); }));

    CLI::App* add_grf = manifest->add_subcommand("add-grf", "Add a GRF patch entry");
    entry_options(add_grf, "GRF archive in the game folder", true);
    add_grf->callback(on_run([](const ManifestOptions& o) { return add_entry(o, "grf"); }));

    CLI::App* add_delete =
        manifest->add_subcommand("add-delete", "Add an entry that deletes a file");
    entry_options(add_delete, "Path in the game folder", false);
    add_delete->callback(on_run([](const ManifestOptions& o) { return add_entry(o, "delete"); }));

    CLI::App* hash = manifest->add_subcommand("hash", "Vouch for a file by its hash (file_hashes)");
    hash->add_option("MANIFEST", options->manifest, "The manifest file (JSON)")->required();
    hash->add_option("--path", options->path, "Path in the game folder")->required();
    hash->add_option("--local", options->local, "The file as players should have it")->required();
    add_key_option(hash, options->keys,
                   "Sign the changed manifest with this PEM key (needed once it is signed; "
                   "repeat it to sign with each of several)");
    hash->callback(on_run(add_hash));

    CLI::App* mirror = manifest->add_subcommand(
        "add-mirror", "Publish where else the files under a URL prefix can be downloaded");
    mirror->add_option("MANIFEST", options->manifest, "The manifest file (JSON)")->required();
    mirror
        ->add_option("--mirror", options->mirrors,
                     "PREFIX=ALTERNATIVE: the files under URL PREFIX are also published under "
                     "ALTERNATIVE (repeatable)")
        ->required();
    add_key_option(mirror, options->keys,
                   "Sign the changed manifest with this PEM key (needed once it is signed; "
                   "repeat it to sign with each of several)");
    mirror->callback(on_run(add_mirror));

    CLI::App* limit = manifest->add_subcommand(
        "set-download-limit", "Cap players' downloads unless they set their own cap (/limit)");
    limit->add_option("MANIFEST", options->manifest, "The manifest file (JSON)")->required();
    // Taken as plain text and judged by set_download_limit. A wrong rate therefore ends with
    // status 1 as a failed operation, not with 2 as a usage error.
    limit->add_option("RATE", options->rate, "2MB, 500KB (per second, at least 64KB), or off")
        ->required();
    add_key_option(limit, options->keys,
                   "Sign the changed manifest with this PEM key (needed once it is signed; "
                   "repeat it to sign with each of several)");
    limit->callback(on_run(set_download_limit));

    CLI::App* news = manifest->add_subcommand(
        "set-news", "Set the news the launcher shows (plain UTF-8 text), or remove it");
    news->add_option("MANIFEST", options->manifest, "The manifest file (JSON)")->required();
    // Not marked as required, because --clear can stand in its place. The rule that exactly one of
    // them is given is kept by set_news_of.
    news->add_option("FILE", options->news_file,
                     "A text file: at most 4000 characters, no control characters but line ends");
    news->add_flag("--clear", options->clear, "Remove the news");
    add_key_option(news, options->keys,
                   "Sign the changed manifest with this PEM key (needed once it is signed; "
                   "repeat it to sign with each of several)");
    news->callback(on_run(set_news_of));

    // Adds its commands to the same "manifest" group but is handed `command` directly and not the
    // shared options, so it shares no fields with the commands here.
    register_signing_commands(*manifest, command);

    CLI::App* show_cmd = manifest->add_subcommand(
        "show", "Check a manifest as the patcher reads it and list its entries");
    show_cmd->add_option("MANIFEST", options->manifest, "The manifest file (JSON)")->required();
    show_cmd->callback(on_run([](const ManifestOptions& o) { return show(o, true); }));
    CLI::App* validate = manifest->add_subcommand(
        "validate", "Check a manifest as the patcher reads it: one line, exit status 1 if not");
    // Runs the same check as `show`, with the listing turned off, so the two cannot disagree about
    // what is valid.
    validate->add_option("MANIFEST", options->manifest, "The manifest file (JSON)")->required();
    validate->callback(on_run([](const ManifestOptions& o) { return show(o, false); }));
}

} // namespace qv::tool
