// quorvane-tool grf list | extract | create | apply | make-patch | diff
#include "base/hex.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "commands.hpp"
#include "grf/apply.hpp"
#include "grf/archive.hpp"
#include "grf/deflate.hpp"
#include "grf/diff.hpp"
#include "grf/patch_file.hpp"
#include "grf/rebuild.hpp"
#include "platform/files.hpp"
#include "progress_line.hpp"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace qv::tool {

namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t k_file_flag = 0x01;     // an ordinary file entry
constexpr std::uint32_t k_new_version = 0x200; // the layout every archive is read with

// An archive the operator named: a file that is not one is told so, with the reason the reader
// found ("unexpected end of file" alone does not say that it is no archive at all).
Result<grf::GrfArchive> open_archive(const fs::path& path) {
    auto archive = grf::read_grf(path);
    if (archive)
        return archive;
    // The reader's message is matched by its text here, so these two literals must stay the same
    // as the wording read_grf uses; otherwise the plainer message is lost and the general one
    // below is given.
    std::string reason = archive.error().message();
    if (reason == "Invalid GRF signature" || reason == "unexpected end of file")
        return fail("{} is not a GRF archive ({})", path_text(path), reason);
    // The reason already names the file, so it is passed on as it is instead of naming the path
    // twice.
    if (reason.find(path_text(path)) != std::string::npos)
        return archive;
    return fail("cannot read the GRF archive {}: {}", path_text(path), reason);
}

// Archive names are EUC-KR; the tool shows and writes them as UTF-8.
std::string shown_name(const grf::GrfEntry& entry) {
    return decode_grf_name(entry.raw_name);
}

// The JSON form gives each name twice, decoded and as the hex of its raw bytes, since decoding may
// not preserve a damaged name exactly. file_count is the header's figure, while the entries are
// those actually read.
Result<> list(const fs::path& archive_path, bool as_json) {
    QV_TRY_ASSIGN(grf::GrfArchive archive, open_archive(archive_path));
    if (as_json) {
        nlohmann::json entries = nlohmann::json::array();
        for (const grf::GrfEntry& entry : archive.entries) {
            entries.push_back({{"name", shown_name(entry)},
                               {"raw_name_hex", hex_string(entry.raw_name)},
                               {"compressed_size", entry.compressed_size},
                               {"aligned_size", entry.aligned_size},
                               {"uncompressed_size", entry.uncompressed_size},
                               {"flags", entry.flags},
                               {"offset", entry.offset}});
        }
        nlohmann::json document = {{"version", archive.header.version},
                                   {"file_count", archive.header.file_count},
                                   {"entries", entries}};
        // A name that is not valid UTF-8 would make a plain dump throw; here the bad bytes are
        // replaced instead.
        std::puts(document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        return {};
    }
    std::printf("%10s %10s %10s %5s  %s\n", "offset", "stored", "size", "flags", "name");
    for (const grf::GrfEntry& entry : archive.entries) {
        std::printf("%10u %10u %10u  0x%02x  %s\n", entry.offset, entry.compressed_size,
                    entry.uncompressed_size, entry.flags, shown_name(entry).c_str());
    }
    std::printf("%s, version 0x%x\n",
                count_noun(archive.entries.size(), "entry", "entries").c_str(),
                archive.header.version);
    return {};
}

enum class FolderStep { Missing, Present };

// One folder on the way to an extracted file: a link there is refused, since a link planted
// inside the output folder must not lead the extraction elsewhere.
Result<FolderStep> check_folder(const fs::path& folder) {
    std::error_code code;
    auto status = fs::symlink_status(folder, code);
    if (fs::is_symlink(status))
        return fail("refusing to extract through the link {}", path_text(folder));
    if (fs::is_directory(status))
        return FolderStep::Present;
    if (fs::exists(status))
        return fail("{} is in the way of a folder", path_text(folder));
    return FolderStep::Missing;
}

// Checks the folders from `root` down to `relative`'s parent that exist already.
Result<> check_folders(const fs::path& root, const fs::path& relative) {
    fs::path folder = root;
    for (const fs::path& part : relative.parent_path()) {
        folder /= part;
        QV_TRY_ASSIGN(FolderStep step, check_folder(folder));
        if (step == FolderStep::Missing)
            return {};
    }
    return {};
}

// Makes every folder from `root` down to `relative`'s parent, checking each on the way.
Result<> make_real_folders(const fs::path& root, const fs::path& relative) {
    std::error_code made;
    fs::create_directories(root, made);
    if (made)
        return fail("cannot create {}: {}", path_text(root), platform::error_text(made));
    fs::path folder = root;
    for (const fs::path& part : relative.parent_path()) {
        folder /= part;
        QV_TRY_ASSIGN(FolderStep step, check_folder(folder));
        std::error_code code;
        if (step == FolderStep::Missing && !fs::create_directory(folder, code) && code)
            return fail("cannot create {}: {}", path_text(folder), platform::error_text(code));
    }
    return {};
}

bool exists_unfollowed(const fs::path& path) {
    std::error_code code;
    return fs::exists(fs::symlink_status(path, code));
}

// A name beside `target` for its content while it is written: no file in the folder and no other
// entry's target ("a.txt.tmp" may well be one), since the temporary file replaces what has it.
fs::path unused_temporary(const fs::path& target, const std::set<fs::path>& targets) {
    for (int attempt = 0;; ++attempt) {
        fs::path temporary = target;
        temporary += attempt == 0 ? std::string(".tmp") : fmt::format(".{}.tmp", attempt);
        if (!exists_unfollowed(temporary) && !targets.contains(temporary))
            return temporary;
    }
}

// Writes one entry's content to `target`: the stored bytes are read (and a read error reported)
// before the file is created, and the content is streamed out, so memory stays within the
// entry's stored size.
Result<> extract_entry(platform::File& archive, const fs::path& archive_path,
                       const grf::GrfEntry& entry, const fs::path& target,
                       const std::set<fs::path>& targets) {
    QV_TRY_ASSIGN(std::vector<std::uint8_t> stream, grf::read_stored(archive, archive_path, entry));
    QV_TRY_ASSIGN(auto out,
                  platform::AtomicFile::create(target, unused_temporary(target, targets)));
    bool write_failed = false; // a write error is reported as it is, not as bad data
    auto inflated = grf::inflate_each(stream, [&](std::span<const std::uint8_t> piece) {
        auto written = out.write(piece);
        write_failed = !written;
        return written;
    });
    if (!inflated && write_failed)
        return std::unexpected(inflated.error());
    if (!inflated)
        return fail("{} cannot be inflated: {}", shown_name(entry), inflated.error());
    return out.commit();
}

// An entry to extract and the file it becomes.
struct Extraction {
    const grf::GrfEntry* entry;
    fs::path relative; // inside the output folder
    fs::path target;
};

// The files the chosen entries become. Two entries that become one file are refused before
// anything is written (names that differ in the archive can still mean one path: "a\b" and
// "a/b", or "&#233;" and the character it stands for), and so is a file already in the folder
// unless the operator allowed replacing it.
Result<std::vector<Extraction>> plan_extraction(const grf::GrfArchive& archive,
                                                const fs::path& out_dir,
                                                const std::vector<std::string>& wanted,
                                                bool overwrite) {
    std::vector<Extraction> plan;
    std::map<fs::path, const grf::GrfEntry*> by_target;
    for (const grf::GrfEntry& entry : archive.entries) {
        if (!wanted.empty() && std::ranges::find(wanted, entry.raw_name) == wanted.end())
            continue;
        auto relative = relative_path_inside(shown_name(entry));
        if (!relative)
            return fail("refusing to extract {}: {}", shown_name(entry), relative.error());
        fs::path target = out_dir / *relative;
        auto [earlier, added] = by_target.emplace(target, &entry);
        if (!added)
            return fail("refusing to extract: the entries {} and {} would both be written to {}",
                        shown_name(*earlier->second), shown_name(entry), path_text(target));
        QV_TRY(check_folders(out_dir, *relative));
        if (!overwrite && exists_unfollowed(target))
            return fail("refusing to extract {}: {} already exists (pass --overwrite to replace "
                        "it, or extract into an empty folder)",
                        shown_name(entry), path_text(target));
        plan.push_back({&entry, *relative, std::move(target)});
    }
    return plan;
}

// A file system that folds case (or Unicode forms) makes one file of two targets the plan told
// apart: the target written earlier in this run is then there already, and is kept.
Result<> refuse_written_in_this_run(const Extraction& next, std::span<const Extraction> done) {
    if (!exists_unfollowed(next.target))
        return {};
    for (const Extraction& earlier : done) {
        std::error_code code;
        if (fs::equivalent(earlier.target, next.target, code))
            return fail("refusing to extract {}: it would replace {}, just extracted to {} (the "
                        "folder's file system takes both names for one)",
                        shown_name(*next.entry), shown_name(*earlier.entry),
                        path_text(earlier.target));
    }
    return {};
}

Result<> extract(const fs::path& archive_path, const fs::path& out_dir,
                 const std::vector<std::string>& names, bool overwrite) {
    QV_TRY_ASSIGN(grf::GrfArchive archive, open_archive(archive_path));
    QV_TRY_ASSIGN(platform::File file, platform::File::open_read(archive_path));
    std::vector<std::string> wanted;
    for (const std::string& name : names)
        wanted.push_back(encode_grf_name(name));

    QV_TRY_ASSIGN(std::vector<Extraction> plan,
                  plan_extraction(archive, out_dir, wanted, overwrite));
    if (!wanted.empty() && plan.size() < wanted.size())
        return fail("{} of the {} names are not in {}", wanted.size() - plan.size(), wanted.size(),
                    path_text(archive_path));
    std::set<fs::path> targets;
    for (const Extraction& extraction : plan)
        targets.insert(extraction.target);
    for (std::size_t index = 0; index < plan.size(); ++index) {
        const Extraction& next = plan[index];
        QV_TRY(make_real_folders(out_dir, next.relative));
        QV_TRY(refuse_written_in_this_run(next, std::span(plan).first(index)));
        QV_TRY(extract_entry(file, archive_path, *next.entry, next.target, targets));
    }
    std::printf("Extracted %zu files to %s\n", plan.size(), path_text(out_dir).c_str());
    return {};
}

// An archive stores names in EUC-KR, and a character EUC-KR lacks as "&#NNN;": "é.txt" and a
// file really named "&#233;.txt" would become two entries of one name, one of them lost to
// whoever reads the archive.
Result<> refuse_one_stored_name_for_two(const std::map<std::string, fs::path>& files) {
    std::map<std::string, const fs::path*> by_stored_name;
    for (const auto& [name, path] : files) {
        auto [earlier, added] = by_stored_name.emplace(encode_grf_name(name), &path);
        if (!added)
            return fail("{} and {} would both be stored as {} in the archive: rename one of them",
                        path_text(*earlier->second), path_text(path),
                        decode_grf_name(earlier->first));
    }
    return {};
}

// Every regular file under `dir`, by archive name ("\" separators, UTF-8), sorted.
Result<std::map<std::string, fs::path>> files_by_archive_name(const fs::path& dir) {
    std::error_code code;
    if (!fs::is_directory(dir, code))
        return fail("{} is not a folder", path_text(dir));
    std::map<std::string, fs::path> files;
    for (auto it = fs::recursive_directory_iterator(dir, code); !code && it != fs::end(it);
         it.increment(code)) {
        if (!it->is_regular_file(code))
            continue;
        std::string name = path_text(fs::relative(it->path(), dir, code));
        std::ranges::replace(name, '/', '\\');
        files.emplace(std::move(name), it->path());
    }
    if (code)
        return fail("cannot list {}: {}", path_text(dir), platform::error_text(code));
    QV_TRY(refuse_one_stored_name_for_two(files));
    return files;
}

// Reads every file into memory at once, because create needs them all together while the archive
// is written.
Result<std::vector<grf::PatchFileEntry>> load_folder(const fs::path& dir) {
    QV_TRY_ASSIGN(auto files, files_by_archive_name(dir));
    std::vector<grf::PatchFileEntry> entries;
    for (const auto& [name, path] : files) {
        QV_TRY_ASSIGN(std::string content, platform::read_file(path));
        entries.push_back({.path = name,
                           .data = std::vector<std::uint8_t>(content.begin(), content.end()),
                           .flags = k_file_flag});
    }
    return entries;
}

// Builds the archive as if every file were a patch to it: each file gives one entry with its name
// and one pointer to its content, and write_grf does the rest.
Result<> create(const fs::path& archive_path, const fs::path& dir) {
    QV_TRY_ASSIGN(std::vector<grf::PatchFileEntry> files, load_folder(dir));
    grf::GrfHeader header;
    std::ranges::copy(grf::k_magic, header.magic.begin());
    header.version = k_new_version;
    // Has to agree with the number of entries pushed below, which is one for each file.
    header.file_count = static_cast<std::uint32_t>(files.size());

    std::vector<grf::GrfEntry> entries;
    // These point into `files`, which must not grow or go away until write_grf has finished.
    std::vector<const grf::PatchFileEntry*> patched;
    for (const grf::PatchFileEntry& file : files) {
        // Only the names are filled in; sizes and offsets stay at their defaults here, as nothing
        // has been compressed or placed yet.
        entries.push_back({.display_name = file.path, .raw_name = encode_grf_name(file.path)});
        patched.push_back(&file);
    }
    ProgressLine progress;
    progress.start("Writing " + path_text(archive_path.filename()));
    QV_TRY(grf::write_grf(archive_path, header, entries, patched, grf::OldEntries::Check,
                          progress.reporter()));
    // The progress line is removed first, so that the result is not printed onto it.
    progress.clear();
    std::printf("Created %s with %s\n", path_text(archive_path).c_str(),
                count_noun(entries.size(), "file", "files").c_str());
    return {};
}

Result<> make_patch(const fs::path& out_path, const std::optional<fs::path>& add_dir,
                    const std::vector<std::string>& deletions) {
    QV_TRY_ASSIGN(grf::PatchFileWriter out, grf::PatchFileWriter::create(out_path));
    if (add_dir) {
        QV_TRY_ASSIGN(auto files, files_by_archive_name(*add_dir));
        for (const auto& [name, path] : files) {
            QV_TRY_ASSIGN(std::string content, platform::read_file(path));
            QV_TRY(out.add(
                name,
                std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()),
                k_file_flag));
        }
    }
    QV_TRY(out.finish(deletions));
    std::printf("Wrote %s: %s to add or replace, %zu to delete\n", path_text(out_path).c_str(),
                count_noun(out.file_count(), "file", "files").c_str(), deletions.size());
    return {};
}

// The comparison and the patch file are the work of write_grf_diff; this adds the progress line
// and prints the counts it returns.
Result<> diff(const fs::path& old_path, const fs::path& new_path, const fs::path& patch_path) {
    ProgressLine progress;
    progress.start("Comparing " + path_text(new_path.filename()));
    QV_TRY_ASSIGN(grf::DiffCounts counts,
                  grf::write_grf_diff(old_path, new_path, patch_path, progress.reporter()));
    progress.clear();
    std::printf("Wrote %s: %zu changed, %zu added, %zu deleted, %zu unchanged\n",
                path_text(patch_path).c_str(), counts.changed, counts.added, counts.deleted,
                counts.unchanged);
    return {};
}

// Applies one patch in place, after settling what an interrupted one left (a complete switch is
// kept: this command applies what it is given, with no record of ids).
Result<> apply_in_place(const fs::path& archive, const fs::path& patch) {
    QV_TRY(grf::recover_in_place(archive, std::numeric_limits<std::uint32_t>::max()));
    {
        grf::ArchiveMerge merge(archive);
        merge.write_in_place();
        QV_TRY(merge.add(patch));
        QV_TRY(merge.write());
    }
    return grf::finish_in_place(archive);
}

} // namespace

void register_grf_commands(CLI::App& app, Command& command) {
    CLI::App* grf = app.add_subcommand("grf", "Inspect, build and patch GRF archives");
    grf->require_subcommand(1);

    struct Options {
        std::string archive, patch, out_dir, dir, out;
        std::vector<std::string> names, deletions;
        std::string add_dir;
        bool json = false;
        bool overwrite = false;
        bool in_place = false;
    };
    auto options = std::make_shared<Options>();

    CLI::App* list_cmd = grf->add_subcommand("list", "List the entries of an archive");
    list_cmd->add_option("ARCHIVE", options->archive, "GRF archive")->required();
    list_cmd->add_flag("--json", options->json, "Print JSON");
    list_cmd->callback([options, &command] {
        command.run = [options] { return list(path_from_utf8(options->archive), options->json); };
    });

    CLI::App* extract_cmd = grf->add_subcommand("extract", "Write entries to a folder");
    extract_cmd->add_option("ARCHIVE", options->archive, "GRF archive")->required();
    extract_cmd->add_option("OUTDIR", options->out_dir, "Folder to write into")->required();
    extract_cmd->add_option("NAME", options->names, "Only these entries (archive names)");
    extract_cmd->add_flag("--overwrite", options->overwrite,
                          "Replace files that are in OUTDIR already");
    extract_cmd->callback([options, &command] {
        command.run = [options] {
            return extract(path_from_utf8(options->archive), path_from_utf8(options->out_dir),
                           options->names, options->overwrite);
        };
    });

    CLI::App* create_cmd = grf->add_subcommand("create", "Build a new archive from a folder");
    create_cmd->add_option("ARCHIVE", options->archive, "GRF archive to write")->required();
    create_cmd->add_option("DIR", options->dir, "Folder whose files the archive holds")->required();
    create_cmd->callback([options, &command] {
        command.run = [options] {
            return create(path_from_utf8(options->archive), path_from_utf8(options->dir));
        };
    });

    CLI::App* apply_cmd = grf->add_subcommand("apply", "Merge a GRF patch file into an archive");
    apply_cmd->add_option("ARCHIVE", options->archive, "GRF archive to change")->required();
    apply_cmd->add_option("PATCH", options->patch, "GRF patch file")->required();
    apply_cmd->add_flag("--in-place", options->in_place,
                        "Append the patch and switch the header, as players' patchers do for a "
                        "manifest whose grf_layout is in-place");
    apply_cmd->callback([options, &command] {
        // A line of what it did; --verbose adds the merge step's own account, as the patch run
        // logs it.
        command.run = [options]() -> Result<> {
            ProgressLine progress;
            progress.start("Patching " + options->archive);
            auto applied =
                options->in_place
                    ? apply_in_place(path_from_utf8(options->archive),
                                     path_from_utf8(options->patch))
                    : grf::apply_grf_patch(path_from_utf8(options->archive),
                                           path_from_utf8(options->patch), progress.reporter());
            progress.clear();
            QV_TRY(std::move(applied));
            QV_TRY_ASSIGN(grf::GrfArchive archive, open_archive(path_from_utf8(options->archive)));
            std::printf("Applied %s to %s: it holds %s now\n", options->patch.c_str(),
                        options->archive.c_str(),
                        count_noun(archive.entries.size(), "entry", "entries").c_str());
            return {};
        };
    });

    CLI::App* diff_cmd =
        grf->add_subcommand("diff", "Write the patch that turns one archive into another");
    diff_cmd->add_option("OLD", options->archive, "The archive players have")->required();
    diff_cmd->add_option("NEW", options->dir, "The archive they should end up with")->required();
    diff_cmd->add_option("-o,--out", options->out, "Patch file to write (.json)")->required();
    diff_cmd->callback([options, &command] {
        command.run = [options] {
            return diff(path_from_utf8(options->archive), path_from_utf8(options->dir),
                        path_from_utf8(options->out));
        };
    });

    CLI::App* patch_cmd = grf->add_subcommand("make-patch", "Write a GRF patch file");
    patch_cmd->add_option("OUT", options->out, "Patch file to write (.json)")->required();
    patch_cmd->add_option("--add", options->add_dir, "Folder of files to add or replace");
    patch_cmd->add_option("--delete", options->deletions, "Archive names to delete");
    patch_cmd->callback([options, &command] {
        command.run = [options] {
            std::optional<fs::path> add_dir;
            if (!options->add_dir.empty())
                add_dir = path_from_utf8(options->add_dir);
            return make_patch(path_from_utf8(options->out), add_dir, options->deletions);
        };
    });
}

} // namespace qv::tool
