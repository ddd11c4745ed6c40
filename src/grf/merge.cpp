/*
 * Applies a parsed patch to an archive's entry list in memory; no archive data is read or written.
 * Patch paths are first encoded to entry names, then deletions run, then updates and additions,
 * and a last pass notes for each entry which patch file supplies its content. Two lists run side
 * by side throughout, `entries` and `patched`, and each step that removes or appends in one must
 * do the same in the other. Lookups go through hash maps built in one pass over the entries, so
 * the work doesn't grow with entries times patch paths.
 */
#include "grf/merge.hpp"

#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

#include <string_view>
#include <unordered_map>

namespace qv::grf {

namespace {

// Bytes as a bracketed decimal list: [100, 97].
std::string decimal_list(std::string_view bytes) {
    std::string text = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0)
            text += ", ";
        // The cast keeps bytes from 128 up positive where char is signed: 0xB0 prints as 176, not
        // -80.
        text += std::to_string(static_cast<std::uint8_t>(bytes[i]));
    }
    return text + "]";
}

// `remaining` must be the number of entries not marked in `removed`. The early return saves
// building the byte and hex texts for every miss when warnings are off.
void log_not_found(std::string_view path, const std::string& name,
                   const std::vector<GrfEntry>& entries, const std::vector<bool>& removed,
                   std::size_t remaining) {
    if (!log::enabled(log::Level::Warn, k_grf_target))
        return;
    QV_LOG_WARN(k_grf_target, "  \u2717 File NOT FOUND in GRF!");
    QV_LOG_WARN(k_grf_target, "  Searched for path: {}", path);
    QV_LOG_WARN(k_grf_target, "  Searched bytes: {}", decimal_list(name));
    QV_LOG_WARN(k_grf_target, "  Searched hex: {}", hex_string(name));
    QV_LOG_WARN(k_grf_target, "  Showing sample of GRF contents (first 20 files):");
    std::size_t shown = 0;
    for (std::size_t i = 0; i < entries.size() && shown < 20; ++i) {
        // Entries deleted by earlier paths of this patch are still in the list but no longer
        // count, so the sample shows the archive as it stands at this step.
        if (removed[i])
            continue;
        const GrfEntry& entry = entries[i];
        ++shown;
        QV_LOG_WARN(k_grf_target, "    [{}] '{}' | bytes: {} | hex: {}", shown, entry.display_name,
                    decimal_list(entry.raw_name), hex_string(entry.raw_name));
    }
    // The test also keeps the unsigned subtraction from wrapping. With 25 entries left, 20 are
    // listed and the line says 5 more of 25.
    if (remaining > 20)
        QV_LOG_WARN(k_grf_target, "    ... and {} more files (total {} files in GRF)",
                    remaining - 20, remaining);
}

// Removes every entry named by a delete path, in patch order, keeping the order of the rest.
void delete_entries(const GrfPatchFile& patch, std::vector<GrfEntry>& entries,
                    std::vector<const PatchFileEntry*>& patched, MergeCounts& counters) {
    QV_LOG_INFO(k_grf_target, "Processing {} file deletions from GRF", patch.deletions.size());
    // Where each delete name occurs in the list, found in one pass over the entries.
    std::vector<std::string> names;
    std::unordered_map<std::string_view, std::vector<std::size_t>> positions;
    names.reserve(patch.deletions.size());
    for (const std::string& path : patch.deletions)
        names.push_back(encode_grf_name(path));
    // The keys are views of the strings in `names`, so the map is filled only once that vector is
    // complete. Paths that encode to the same name share one key.
    for (const std::string& name : names)
        positions.try_emplace(name);
    if (!positions.empty()) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (auto found = positions.find(entries[i].raw_name); found != positions.end())
                found->second.push_back(i);
        }
    }
    std::vector<bool> removed(entries.size(), false);
    std::size_t remaining = entries.size();

    for (std::size_t d = 0; d < patch.deletions.size(); ++d) {
        const std::string& path = patch.deletions[d];
        const std::string& name = names[d];
        QV_LOG_INFO(k_grf_target, "\u2192 Attempting to delete: {}", path);
        QV_LOG_INFO(k_grf_target, "  Delete path as bytes: {}", decimal_list(name));
        QV_LOG_INFO(k_grf_target, "  Delete path as hex: {}", hex_string(name));

        std::size_t removed_now = 0;
        // Every name was given a key above, so this finds an existing list, which is empty when no
        // entry matched.
        for (std::size_t i : positions[name]) {
            // Reached when the patch lists the same name twice: the first path removes the
            // entries, and the second finds them all marked and counts as not found.
            if (removed[i])
                continue;
            removed[i] = true;
            --remaining;
            ++removed_now;
            const GrfEntry& entry = entries[i];
            QV_LOG_INFO(k_grf_target, "  \u2713 Found matching file in GRF:");
            QV_LOG_INFO(k_grf_target, "    - Display name: '{}'", entry.display_name);
            QV_LOG_INFO(k_grf_target, "    - Raw bytes: {}", decimal_list(entry.raw_name));
            QV_LOG_INFO(k_grf_target, "    - Hex: {}", hex_string(entry.raw_name));
        }
        if (removed_now > 0) {
            // Counts delete paths, not entries: a path that removes three entries adds 1.
            ++counters.deleted;
            QV_LOG_INFO(k_grf_target, "  \u2713 Successfully deleted from GRF");
        } else {
            ++counters.not_found;
            log_not_found(path, name, entries, removed, remaining);
        }
    }

    // Positions stay valid during the loop because entries are only marked there and erased here
    // in one go. Both passes rely on visiting elements in list order, so that `index` matches
    // `removed`; it is captured by reference so that copies of the predicate share it. `patched`
    // must be as long as `entries` was before the first erase.
    if (remaining < entries.size()) {
        std::size_t index = 0;
        std::erase_if(entries, [&](const GrfEntry&) { return removed[index++]; });
        index = 0;
        std::erase_if(patched, [&](const PatchFileEntry*) { return removed[index++]; });
    }
    QV_LOG_INFO(k_grf_target, "Deletion summary: {} deleted, {} not found", counters.deleted,
                counters.not_found);
}

// Updates the first entry of each patch file's name, or appends a new entry.
void add_entries(const GrfPatchFile& patch, const std::vector<std::string>& names,
                 std::vector<GrfEntry>& entries, std::vector<const PatchFileEntry*>& patched,
                 MergeCounts& counters) {
    QV_LOG_INFO(k_grf_target, "Processing {} file additions/updates to GRF", patch.files.size());
    // The first position of each patch name in the list, found in one pass over the entries.
    std::unordered_map<std::string, std::size_t> first_position;
    std::unordered_map<std::string_view, bool> wanted;
    for (const std::string& name : names)
        wanted.try_emplace(name, false);
    if (!wanted.empty()) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            auto found = wanted.find(entries[i].raw_name);
            // The exchange returns the old flag and sets it, so only the first entry of a name
            // passes. With the name at positions 4 and 9, position 4 is recorded and 9 finds the
            // flag already true.
            if (found != wanted.end() && !std::exchange(found->second, true))
                first_position.emplace(entries[i].raw_name, i);
        }
    }

    for (std::size_t f = 0; f < patch.files.size(); ++f) {
        const PatchFileEntry& file = patch.files[f];
        auto length = static_cast<std::uint32_t>(file.data.size());
        QV_LOG_INFO(k_grf_target, "\u2192 Processing file: {}", file.path);
        QV_LOG_INFO(k_grf_target, "  Size: {} bytes (uncompressed)", file.data.size());
        if (auto found = first_position.find(names[f]); found != first_position.end()) {
            GrfEntry& entry = entries[found->second];
            ++counters.updated;
            QV_LOG_INFO(k_grf_target, "  \u2713 Updating existing file in GRF");
            QV_LOG_INFO(k_grf_target, "    - Old size: {} bytes", entry.uncompressed_size);
            QV_LOG_INFO(k_grf_target, "    - New size: {} bytes", file.data.size());
            // Only the size and flags change here. The compressed size, aligned size and offset
            // keep their old values, and the new content is tied to the entry later through
            // `patched`.
            entry.uncompressed_size = length;
            entry.flags = file.flags;
            continue;
        }
        ++counters.added;
        QV_LOG_INFO(k_grf_target, "  \u2713 Adding NEW file to GRF");
        QV_LOG_INFO(k_grf_target, "    - Path: {}", file.path);
        QV_LOG_INFO(k_grf_target, "    - Size: {} bytes", file.data.size());
        // The current size is the index the new entry is about to get. Recording it makes a second
        // patch file of the same name update this entry instead of appending another. The map owns
        // its keys, since the push_back may move the entries.
        first_position.emplace(names[f], entries.size());
        entries.push_back(GrfEntry{.display_name = file.path,
                                   .raw_name = names[f],
                                   .compressed_size = 0,
                                   .aligned_size = 0,
                                   .uncompressed_size = length,
                                   .flags = file.flags,
                                   .offset = 0});
        // Keeps the two lists the same length; merge_patch fills in the pointer afterwards.
        patched.push_back(nullptr);
    }
    QV_LOG_INFO(k_grf_target, "File operation summary: {} updated, {} added", counters.updated,
                counters.added);
}

} // namespace

Result<std::vector<std::string>> patch_entry_names(const GrfPatchFile& patch) {
    std::vector<std::string> names;
    names.reserve(patch.files.size());
    for (const PatchFileEntry& file : patch.files) {
        names.push_back(encode_grf_name(file.path));
        // The test is made on the encoded name, as that is what the archive stores. The result has
        // one name per patch file in the same order, which lets callers pair names[f] with
        // patch.files[f].
        if (names.back().empty() || names.back().find('\0') != std::string::npos)
            return fail("The patch path {} cannot be stored as a GRF entry name",
                        escape_control_characters(file.path));
    }
    return names;
}

// `patched` receives pointers into `patch.files`, so the patch must stay alive and unchanged for
// as long as the list is used.
void merge_patch(const GrfPatchFile& patch, const std::vector<std::string>& names,
                 std::vector<GrfEntry>& entries, std::vector<const PatchFileEntry*>& patched,
                 MergeCounts& counts) {
    // Must come before the deletions, which erase from both lists by the same index. Pointers left
    // by an earlier patch are kept, and only positions beyond the old length start as nullptr.
    patched.resize(entries.size(), nullptr);
    // Deleting first lets a path stand in both lists of a patch: the old entries go and the file
    // is appended as a new one. The diff depends on this for names that the old archive holds more
    // than once.
    delete_entries(patch, entries, patched, counts);
    add_entries(patch, names, entries, patched, counts);
    std::unordered_map<std::string_view, const PatchFileEntry*> first_patch;
    // try_emplace ignores a name that is already present, so the first file of a name supplies the
    // content.
    for (std::size_t f = 0; f < patch.files.size(); ++f)
        first_patch.try_emplace(names[f], &patch.files[f]);
    // Walks the whole list, because later duplicates of a name take the patch file as well, not
    // just the entry updated above. Entries without a match keep their earlier pointer.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (auto found = first_patch.find(entries[i].raw_name); found != first_patch.end())
            patched[i] = found->second;
    }
}

} // namespace qv::grf
