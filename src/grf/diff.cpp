/*
 * Compares two GRF archives and writes a patch holding the entries that NEW adds or changes, with
 * their content inflated, and the names that OLD must drop. Both file tables are read up front,
 * while entry data is loaded from disk one entry at a time. Names are matched by their stored
 * bytes, and a name must survive conversion to a patch path and back before it may enter the
 * patch. The name checks and the deletion list come before the patch file is created, then NEW's
 * entries are compared and written in table order, and the deletions go in last.
 */
#include "grf/diff.hpp"

#include "base/hex.hpp"
#include "base/text.hpp"
#include "grf/archive.hpp"
#include "grf/deflate.hpp"
#include "grf/patch_file.hpp"
#include "platform/files.hpp"

#include <fmt/format.h>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv::grf {

namespace {

// An archive read whole-table, with its file open for the entries' bytes.
struct OpenArchive {
    std::filesystem::path path;
    GrfArchive archive;
    platform::File file;
};

Result<OpenArchive> open_archive(const std::filesystem::path& path) {
    QV_TRY_ASSIGN(GrfArchive archive, read_grf(path));
    // A short table would make the entries it lacks look deleted or never added, so the diff
    // refuses it.
    if (!archive.table_complete)
        return fail("The file table of {} does not hold exactly the {} entries its header "
                    "declares",
                    path_text(path), archive.header.file_count);
    QV_TRY_ASSIGN(platform::File file, platform::File::open_read(path));
    return OpenArchive{path, std::move(archive), std::move(file)};
}

// The patch path of an entry name: its UTF-8 reading, which must encode back to the same bytes.
Result<std::string> patch_path_of(const GrfEntry& entry, const std::filesystem::path& archive) {
    std::string path = decode_grf_name(entry.raw_name);
    // Without the round trip, a lossy reading could put a path in the patch that encodes to other
    // bytes and so names a different entry.
    if (entry.raw_name.empty() || encode_grf_name(path) != entry.raw_name)
        return fail("The entry {} (bytes {}) of {} has a name a GRF patch cannot express",
                    escape_control_characters(path), hex_string(entry.raw_name),
                    path_text(archive));
    return path;
}

Result<std::vector<std::uint8_t>> content_of(OpenArchive& open, const GrfEntry& entry,
                                             const std::vector<std::uint8_t>& stored) {
    // The record's declared size is the limit, so a stream that inflates to more than it declares
    // is an error.
    auto content = inflate_all(stored, entry.uncompressed_size);
    if (!content)
        return fail_wrapping(
            content.error(),
            fmt::format("Cannot inflate {} in {}", entry.display_name, path_text(open.path)));
    return content;
}

// Whether OLD's single entry of a name equals NEW's: same flags and same content, known without
// inflating when the stored bytes are equal.
Result<bool> same_entry(OpenArchive& old_archive, const GrfEntry& old_entry,
                        OpenArchive& new_archive, const GrfEntry& new_entry,
                        const std::vector<std::uint8_t>& new_stored) {
    if (old_entry.flags != new_entry.flags)
        return false;
    QV_TRY_ASSIGN(std::vector<std::uint8_t> old_stored,
                  read_stored(old_archive.file, old_archive.path, old_entry));
    // Equal streams whose declared sizes differ are still inflated, each against its own record's
    // limit.
    if (old_stored == new_stored && old_entry.uncompressed_size == new_entry.uncompressed_size)
        return true;
    QV_TRY_ASSIGN(auto old_content, content_of(old_archive, old_entry, old_stored));
    QV_TRY_ASSIGN(auto new_content, content_of(new_archive, new_entry, new_stored));
    return old_content == new_content;
}

} // namespace

Result<DiffCounts> write_grf_diff(const std::filesystem::path& old_path,
                                  const std::filesystem::path& new_path,
                                  const std::filesystem::path& patch_path,
                                  const WorkProgress& progress) {
    QV_TRY_ASSIGN(OpenArchive old_archive, open_archive(old_path));
    QV_TRY_ASSIGN(OpenArchive new_archive, open_archive(new_path));

    // Keys and pointers refer into the archives' entry vectors, which must stay unmodified while
    // these maps are in use.
    std::unordered_map<std::string_view, std::vector<const GrfEntry*>> old_by_name;
    for (const GrfEntry& entry : old_archive.archive.entries)
        old_by_name[entry.raw_name].push_back(&entry);
    std::unordered_map<std::string_view, const GrfEntry*> new_by_name;
    for (const GrfEntry& entry : new_archive.archive.entries) {
        // Only the check matters here; the path is built again when the entry is written.
        QV_TRY(patch_path_of(entry, new_path));
        if (!new_by_name.emplace(entry.raw_name, &entry).second)
            return fail("{} holds the entry {} twice; a patch can give an archive only one",
                        path_text(new_path), entry.display_name);
    }

    DiffCounts counts;
    std::vector<std::string> deletions;
    for (const GrfEntry& entry : old_archive.archive.entries) {
        auto& same_name = old_by_name[entry.raw_name];
        bool first = same_name.front() == &entry;
        bool kept = new_by_name.contains(entry.raw_name);
        // A name OLD holds several times is listed once, at its first entry. With "a" twice in OLD
        // and once in NEW, "a" is listed for deletion but not counted as deleted, and the loop
        // below writes it and counts it as changed.
        if (first && (!kept || same_name.size() > 1)) {
            QV_TRY_ASSIGN(std::string path, patch_path_of(entry, old_path));
            deletions.push_back(std::move(path));
            if (!kept)
                ++counts.deleted;
        }
    }

    QV_TRY_ASSIGN(PatchFileWriter out, PatchFileWriter::create(patch_path));
    // Progress is measured in NEW's compressed bytes and reported before each entry: sizes 30 and
    // 70 give 0, 30 and finally 100 of 100.
    std::uint64_t total = 0, compared = 0;
    for (const GrfEntry& entry : new_archive.archive.entries)
        total += entry.compressed_size;
    for (const GrfEntry& entry : new_archive.archive.entries) {
        if (progress)
            progress(compared, total);
        compared += entry.compressed_size;
        QV_TRY_ASSIGN(std::vector<std::uint8_t> stored,
                      read_stored(new_archive.file, new_archive.path, entry));
        auto found = old_by_name.find(entry.raw_name);
        // Only a name that OLD holds exactly once can be unchanged; duplicates are written without
        // a comparison.
        if (found != old_by_name.end() && found->second.size() == 1) {
            QV_TRY_ASSIGN(bool same, same_entry(old_archive, *found->second.front(), new_archive,
                                                entry, stored));
            if (same) {
                ++counts.unchanged;
                continue;
            }
        }
        ++(found == old_by_name.end() ? counts.added : counts.changed);
        QV_TRY_ASSIGN(auto content, content_of(new_archive, entry, stored));
        QV_TRY_ASSIGN(std::string path, patch_path_of(entry, new_path));
        QV_TRY(out.add(path, content, entry.flags));
    }
    if (progress)
        progress(total, total);
    QV_TRY(out.finish(deletions));
    return counts;
}

} // namespace qv::grf
