#include "release_plan.hpp"

#include "base/hex.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "grf/diff.hpp"
#include "hashing/file_hash.hpp"
#include "hashing/hash_cache.hpp"
#include "platform/files.hpp"
#include "protocol/client_index.hpp"
#include "protocol/state.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace qv::tool {

namespace {

namespace fs = std::filesystem;

// The patcher's own bookkeeping in a player's folder: never part of a release.
bool is_patcher_bookkeeping(const std::string& game_path) {
    return game_path == protocol::k_state_file_name ||
           game_path == hashing::k_hash_cache_file_name ||
           game_path == protocol::k_kept_index_file_name;
}

// Purely textual, so both paths must be canonical already. For root /old, /old/data/a gives
// "data/a" and is inside, while /other/a gives "../other/a" and is not. The relative path is empty
// when the two share no root, as with two Windows drives.
bool is_inside(const fs::path& root, const fs::path& path) {
    fs::path relative = path.lexically_relative(root);
    return !relative.empty() && *relative.begin() != "..";
}

Result<std::string> game_path_of(const fs::path& root, const fs::path& path) {
    // The generic form separates with '/' on Windows too, so game paths, and the patterns matched
    // against them, look the same on each system.
    std::u8string text = path.lexically_relative(root).generic_u8string();
    std::string game_path(text.begin(), text.end());
    if (!is_valid_utf8(game_path))
        return fail("{} has a name that is not UTF-8; players' systems could not name it",
                    path_text(path));
    // The rules every manifest path must pass, so that no player's patcher refuses it or
    // Windows cannot create it.
    if (auto inside = relative_path_inside(game_path); !inside)
        return fail("{} cannot be released: {}", path_text(path), inside.error());
    return game_path;
}

// The file a folder entry stands for: itself, or where its link leads when that is a regular
// file inside the folder.
Result<std::optional<fs::path>> regular_file_of(const fs::path& root,
                                                const fs::directory_entry& entry) {
    std::error_code code;
    // Asks about the entry itself, not a link's target, so that links reach their own branch below
    // instead of passing as plain files.
    fs::file_status status = entry.symlink_status(code);
    if (code)
        return fail("cannot read {}: {}", path_text(entry.path()), platform::error_text(code));
    // An empty result tells scan_client to skip the entry; the files in the folder come up later
    // in its walk.
    if (fs::is_directory(status))
        return std::optional<fs::path>();
    if (fs::is_regular_file(status))
        return std::optional<fs::path>(entry.path());
    if (fs::is_symlink(status)) {
        // canonical follows the whole chain of links, so a link to a link is judged by where it
        // finally ends. A link to a folder fails here too, even one inside the root.
        fs::path target = fs::canonical(entry.path(), code);
        if (!code && is_inside(root, target) && fs::is_regular_file(target, code))
            return std::optional<fs::path>(target);
        return fail("{} is a link that leads outside {} or to no regular file; a release takes "
                    "only the folder's own files",
                    path_text(entry.path()), path_text(root));
    }
    return fail("{} is not a regular file", path_text(entry.path()));
}

bool is_grf(const std::string& game_path) {
    return equals_ignore_ascii_case(path_text(path_from_utf8(game_path).extension()), ".grf");
}

std::string file_name_of(const std::string& game_path) {
    return path_text(path_from_utf8(game_path).filename());
}

// Hashes each file once, with the progress line telling which.
class Hashes {
public:
    explicit Hashes(ProgressLine* progress) : m_progress(progress) {}

    // Remembers hashes by local file, not by game path, so two links to one file cost one reading.
    // game_path only labels the progress line. A file must not change once it is hashed here, or
    // the old hash would be returned; a failed hash is not remembered.
    Result<std::string> of(const fs::path& file, const std::string& game_path) {
        auto known = m_known.find(file);
        if (known != m_known.end())
            return known->second;
        QV_TRY_ASSIGN(std::string hash,
                      hashing::compute_file_hash(file, report("Hashing " + game_path)));
        m_known.emplace(file, hash);
        return hash;
    }

    // A reporter for the progress line under `label`, or none.
    WorkProgress report(const std::string& label) {
        // Without a progress line the caller gets an empty reporter, so a plan can run silently.
        if (m_progress == nullptr)
            return {};
        m_progress->start(label);
        return m_progress->reporter();
    }

private:
    ProgressLine* m_progress;
    std::map<fs::path, std::string> m_known;
};

Result<PlannedEntry> published_entry(Hashes& hashes, PlannedEntry::Type type,
                                     const std::string& game_path, const fs::path& local,
                                     const std::string& published_as) {
    // Hash and size are those of `local`, the file that is downloaded: for a GRF patch they
    // describe the patch, not the archive.
    QV_TRY_ASSIGN(std::string hash, hashes.of(local, game_path));
    QV_TRY_ASSIGN(std::uint64_t size, size_of(local));
    return PlannedEntry{type, game_path, local, hash, size, published_name(published_as, hash)};
}

Result<bool> same_content(Hashes& hashes, const std::string& game_path, const fs::path& a,
                          const fs::path& b) {
    QV_TRY_ASSIGN(std::uint64_t size_a, size_of(a));
    QV_TRY_ASSIGN(std::uint64_t size_b, size_of(b));
    // Different sizes settle the question without reading either file; only equal sizes cost two
    // hashes.
    if (size_a != size_b)
        return false;
    QV_TRY_ASSIGN(std::string hash_a, hashes.of(a, game_path));
    QV_TRY_ASSIGN(std::string hash_b, hashes.of(b, game_path));
    return hash_a == hash_b;
}

// The entry that brings a GRF from OLD to NEW: its patch, or the whole archive when the patch
// would be larger; nothing when the two hold the same entries.
Result<std::optional<PlannedEntry>> plan_archive(Hashes& hashes, const std::string& game_path,
                                                 const fs::path& old_file, const fs::path& new_file,
                                                 const fs::path& patch) {
    auto counts =
        grf::write_grf_diff(old_file, new_file, patch, hashes.report("Comparing " + game_path));
    if (!counts)
        return fail("cannot make the patch of {}: {}", game_path, counts.error());
    std::error_code ignored;
    // Archives can differ as files and still hold the same entries. The empty result makes
    // plan_release count such a GRF as unchanged.
    if (counts->changed + counts->added + counts->deleted == 0) {
        fs::remove(patch, ignored);
        return std::optional<PlannedEntry>();
    }
    QV_TRY_ASSIGN(std::uint64_t patch_size, size_of(patch));
    QV_TRY_ASSIGN(std::uint64_t archive_size, size_of(new_file));
    // A patch of 900 bytes for an archive of 800 is dropped and the archive is published as a
    // plain file. A tie goes to the archive as well.
    if (patch_size >= archive_size) {
        fs::remove(patch, ignored);
        return published_entry(hashes, PlannedEntry::Type::File, game_path, new_file,
                               file_name_of(game_path));
    }
    return published_entry(hashes, PlannedEntry::Type::Grf, game_path, patch,
                           file_name_of(game_path) + ".patch.json");
}

// Windows takes names that differ only in letter case for one file.
Result<> check_names_distinct_on_windows(const fs::path& dir, const ClientFiles& files) {
    std::map<std::string, std::string> folded;
    for (const auto& [game_path, file] : files) {
        // emplace keeps the first name and returns it when the folded key is taken, so the error
        // can show both: "Data/a.txt" and "data/A.txt" share one key.
        auto [at, inserted] = folded.emplace(windows_upper_case(game_path), game_path);
        if (!inserted)
            return fail("{} holds {} and {}, which are one file on Windows", path_text(dir),
                        at->second, game_path);
    }
    return {};
}

} // namespace

Result<std::uint64_t> size_of(const fs::path& path) {
    std::error_code code;
    std::uint64_t size = fs::file_size(path, code);
    // On failure file_size returns the largest value of its type, so the code has to be checked
    // before the size is used.
    if (code)
        return fail("cannot read {}: {}", path_text(path), platform::error_text(code));
    return size;
}

Result<ClientFiles> scan_client(const fs::path& dir) {
    std::error_code code;
    // The root is made canonical because is_inside compares it as text with the canonical targets
    // of links.
    fs::path root = fs::canonical(dir, code);
    if (code || !fs::is_directory(root, code))
        return fail("{} is not a folder{}", path_text(dir),
                    code ? ": " + platform::error_text(code) : "");
    ClientFiles files;
    fs::recursive_directory_iterator walk(root, code);
    // Both the constructor and increment report through `code`, which ends the loop.
    for (; !code && walk != fs::recursive_directory_iterator(); walk.increment(code)) {
        QV_TRY_ASSIGN(std::optional<fs::path> file, regular_file_of(root, *walk));
        if (!file)
            continue;
        // The game path comes from the entry's own place in the folder, even when `file` is the
        // target of a link.
        QV_TRY_ASSIGN(std::string game_path, game_path_of(root, walk->path()));
        if (!is_patcher_bookkeeping(game_path))
            files.emplace(std::move(game_path), std::move(*file));
    }
    // A walk that broke off must not pass for a full list: plan_release would plan to delete the
    // files missing from a short NEW scan.
    if (code)
        return fail("cannot read the folder {}: {}", path_text(dir), platform::error_text(code));
    QV_TRY(check_names_distinct_on_windows(dir, files));
    return files;
}

Result<ReleasePlan> plan_release(const ClientFiles& old_files, const ClientFiles& new_files,
                                 const PlanOptions& options) {
    ReleasePlan plan;
    Hashes hashes(options.progress);
    for (const auto& [game_path, file] : old_files) {
        // Deletions are planned ahead of the rest. When only the letter case of a name changed,
        // OLD's name is deleted and NEW's added; on Windows both are one file, so the deletion has
        // to come first.
        if (!new_files.contains(game_path))
            plan.entries.push_back({PlannedEntry::Type::Delete, game_path, {}, {}, 0, {}});
    }
    for (const auto& [game_path, new_file] : new_files) {
        auto old_file = old_files.find(game_path);
        if (old_file != old_files.end()) {
            QV_TRY_ASSIGN(bool same, same_content(hashes, game_path, old_file->second, new_file));
            if (same) {
                ++plan.unchanged_files;
                continue;
            }
        }
        if (old_file != old_files.end() && is_grf(game_path)) {
            // The number is the position the entry would take. It is used again only if no entry
            // was added, and then plan_archive has removed the patch without hashing it, so Hashes
            // holds nothing stale under that path.
            fs::path patch = options.staging / fmt::format("patch-{}.json", plan.entries.size());
            QV_TRY_ASSIGN(auto entry,
                          plan_archive(hashes, game_path, old_file->second, new_file, patch));
            if (entry)
                plan.entries.push_back(std::move(*entry));
            else
                ++plan.unchanged_files;
            continue;
        }
        QV_TRY_ASSIGN(PlannedEntry entry,
                      published_entry(hashes, PlannedEntry::Type::File, game_path, new_file,
                                      file_name_of(game_path)));
        plan.entries.push_back(std::move(entry));
    }
    // The patcher replaces itself last: the entries before it are applied by the running one.
    std::ranges::stable_partition(plan.entries, [&](const PlannedEntry& entry) {
        // True keeps an entry in front. Entries for a.grf, the patcher and z.grf become a.grf,
        // z.grf, patcher, with the others in their old order. Only the file name counts, so a file
        // of that name in a subfolder moves too; deletions stay put.
        return entry.type == PlannedEntry::Type::Delete ||
               !equals_ignore_ascii_case(file_name_of(entry.path), options.patcher_executable);
    });
    return plan;
}

// Puts the first 16 characters of the hash before the last extension, so new content gets a new
// name: "data.grf" with a hash starting 0123456789abcdef becomes "data.0123456789abcdef.grf".
// Replacement goes byte by byte, so a two-byte UTF-8 letter turns into "__".
std::string published_name(const std::string& file_name, const std::string& hash) {
    std::string safe = file_name;
    for (char& c : safe) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '.' || c == '-' || c == '_';
        if (!plain)
            c = '_';
    }
    std::size_t dot = safe.rfind('.');
    // A name without a dot, or with only a leading one such as ".cfg", has no extension to keep,
    // so the hash goes at the end.
    if (dot == std::string::npos || dot == 0)
        dot = safe.size();
    return safe.substr(0, dot) + "." + hash.substr(0, 16) + safe.substr(dot);
}

bool glob_matches(std::string_view raw_pattern, std::string_view raw_path) {
    std::string folded_pattern = windows_upper_case(raw_pattern);
    std::string folded_path = windows_upper_case(raw_path);
    std::string_view pattern = folded_pattern, path = folded_path;
    // Backtracking over the last "*" only: it can stretch up to the next "/".
    std::size_t p = 0, s = 0, star = std::string_view::npos, resume = 0;
    while (s < path.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // The star first stands for nothing; `resume` marks where the text after it starts.
            star = p++;
            resume = s;
        } else if (p < pattern.size() && path[s] != '/' &&
                   (pattern[p] == '?' || pattern[p] == path[s])) {
            ++p;
            ++s;
        } else if (p < pattern.size() && pattern[p] == '/' && path[s] == '/') {
            ++p;
            ++s;
        } else if (star != std::string_view::npos && path[resume] != '/') {
            // Lets the star take one more character and retries what follows it. For "*A" on "BAA"
            // it takes "B", then "BA", and the last "A" matches the end. The check on path[resume]
            // stops it at a "/".
            p = star + 1;
            s = ++resume;
        } else {
            return false;
        }
    }
    // Stars left over match nothing, so "data*" also takes "data"; other pattern text left over
    // means no match.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

} // namespace qv::tool
