#include "download_cost.hpp"

#include "base/hex.hpp"
#include "base/text.hpp"
#include "hashing/file_hash.hpp"
#include "platform/files.hpp"
#include "precompressed.hpp"
#include "release_manifest.hpp"
#include "update/file_repair.hpp"
#include "update/repair.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

namespace qv::tool {

namespace {

namespace fs = std::filesystem;

// The size of the precompressed sibling of the file `url` names, where the site holds one.
std::optional<std::uint64_t> compressed_size(const fs::path& site, const std::string& url) {
    if (site.empty())
        return std::nullopt;
    fs::path sibling =
        site / path_from_utf8(last_segment(url) + std::string(k_precompressed_suffix));
    if (!update::is_plain_file(sibling))
        return std::nullopt;
    return platform::plain_file_size(sibling);
}

// The bytes of the changed chunks the patcher would fetch for `patch`, when it would.
std::optional<std::uint64_t> chunk_cost(const CostSources& sources,
                                        const protocol::FilePatch& patch) {
    if (sources.index == nullptr || !sources.index_reference ||
        !update::may_fetch_index_for(*sources.index_reference, patch) ||
        equals_ignore_ascii_case(path_text(path_from_utf8(patch.path).filename()),
                                 sources.patcher_executable))
        return std::nullopt;
    const protocol::IndexedFile* file = update::chunked_file_of(*sources.index, patch);
    auto target = protocol::game_path(sources.client, patch.path);
    if (file == nullptr || !target || !update::is_plain_file(*target))
        return std::nullopt;
    std::uint64_t lacking = file->size;
    if (auto old = platform::File::open_read(*target)) {
        auto size = old->size();
        auto values =
            size ? hashing::compute_piece_values(*old, *target, std::min(*size, file->size),
                                                 sources.index->chunk_size)
                 : Result<std::vector<hashing::PieceValue>>(std::unexpected(size.error()));
        if (values)
            lacking = update::chunk_bytes_lacking(*file, sources.index->chunk_size, *values, *size);
    }
    if (lacking >= patch.size)
        return std::nullopt;
    return lacking;
}

EntryCost entry_cost(const CostSources& sources, const protocol::PatchEntry& entry,
                     bool first_touch) {
    EntryCost cost;
    cost.id = entry.id();
    if (const auto* file = std::get_if<protocol::FilePatch>(&entry.value)) {
        cost.type = "file";
        cost.path = file->path;
        cost.whole = file->size;
        cost.compressed = compressed_size(sources.site, file->url);
        if (first_touch)
            cost.chunks = chunk_cost(sources, *file);
    } else if (const auto* grf = std::get_if<protocol::GrfPatch>(&entry.value)) {
        cost.type = "grf";
        cost.path = grf->target_grf;
        cost.whole = grf->patch_size;
        cost.compressed = compressed_size(sources.site, grf->patch_url);
    } else {
        cost.type = "delete";
        cost.path = std::get<protocol::DeleteFile>(entry.value).path;
    }
    return cost;
}

std::string bytes(std::uint64_t count) {
    return count_noun(count, "byte", "bytes");
}

} // namespace

std::uint64_t EntryCost::downloaded() const {
    return std::min({whole, compressed.value_or(whole), chunks.value_or(whole)});
}

std::uint64_t DownloadCost::whole_total() const {
    std::uint64_t total = 0;
    for (const EntryCost& entry : entries)
        total += entry.whole;
    return total;
}

std::uint64_t DownloadCost::total() const {
    std::uint64_t total = index_bytes;
    for (const EntryCost& entry : entries)
        total += entry.downloaded();
    return total;
}

DownloadCost download_cost(const CostSources& sources) {
    DownloadCost cost;
    std::set<std::string> touched;
    for (const protocol::PatchEntry& entry : sources.entries) {
        EntryCost entry_bytes = entry_cost(sources, entry, true);
        if (!touched.insert(windows_upper_case(entry_bytes.path)).second)
            entry_bytes = entry_cost(sources, entry, false);
        if (entry_bytes.chunks && entry_bytes.downloaded() == *entry_bytes.chunks &&
            sources.index_reference)
            cost.index_bytes = sources.index_reference->size;
        cost.entries.push_back(std::move(entry_bytes));
    }
    return cost;
}

void print_download_cost(const DownloadCost& cost) {
    std::printf("What a player downloads:\n");
    for (const EntryCost& entry : cost.entries) {
        std::uint64_t downloaded = entry.downloaded();
        const char* way = downloaded == 0 && entry.whole == 0                   ? "nothing"
                          : entry.chunks && downloaded == *entry.chunks         ? "changed chunks"
                          : entry.compressed && downloaded == *entry.compressed ? "compressed"
                                                                                : "whole";
        std::string detail = fmt::format("whole {}", entry.whole);
        if (entry.compressed)
            detail += fmt::format(", compressed {}", *entry.compressed);
        if (entry.chunks)
            detail += fmt::format(", changed chunks {}", *entry.chunks);
        std::printf("  %5u %-7s %s: %s, %s (%s)\n", entry.id, entry.type.c_str(),
                    escape_control_characters(entry.path).c_str(), bytes(downloaded).c_str(), way,
                    detail.c_str());
    }
    if (cost.index_bytes > 0)
        std::printf("  the client index: %s, for the changed chunks\n",
                    bytes(cost.index_bytes).c_str());
    std::uint64_t whole = cost.whole_total();
    std::uint64_t total = cost.total();
    std::printf(
        "A player downloads %s (%s); the whole files are %s%s\n", bytes(total).c_str(),
        size_text(static_cast<double>(total), 2, SizeUnit::Binary).c_str(), bytes(whole).c_str(),
        whole == 0 ? ""
                   : fmt::format(", of which that is {:.1f} %",
                                 100.0 * static_cast<double>(total) / static_cast<double>(whole))
                         .c_str());
}

} // namespace qv::tool
