#include "update/patch_steps.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <map>
#include <string>

namespace qv::update {

namespace {

// The game path an entry writes or removes, compared as Windows compares names (the manifest's
// paths are already known to stay inside the game folder).
std::string touched_path(const protocol::PatchEntry& entry) {
    std::string path = std::visit(
        [](const auto& patch) {
            if constexpr (requires { patch.target_grf; })
                return patch.target_grf;
            else
                return patch.path;
        },
        entry.value);
    std::string normal = path_text(path_from_utf8(path).lexically_normal());
    std::ranges::replace(normal, '\\', '/');
    return windows_upper_case(normal);
}

} // namespace

std::vector<std::vector<std::size_t>> plan_steps(std::span<const protocol::PatchEntry> entries,
                                                 std::uint64_t max_merged_bytes) {
    struct OpenMerge {
        std::size_t step;
        std::uint64_t bytes;
    };
    std::vector<std::vector<std::size_t>> steps;
    std::map<std::string, OpenMerge> open; // by archive
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string path = touched_path(entries[i]);
        const auto* grf = std::get_if<protocol::GrfPatch>(&entries[i].value);
        auto merge = open.find(path);
        if (grf != nullptr && merge != open.end() &&
            merge->second.bytes + grf->patch_size <= max_merged_bytes) {
            steps[merge->second.step].push_back(i);
            merge->second.bytes += grf->patch_size;
            continue;
        }
        if (merge != open.end())
            open.erase(merge);
        if (grf != nullptr)
            open.insert_or_assign(path, OpenMerge{steps.size(), grf->patch_size});
        steps.push_back({i});
    }
    return steps;
}

bool touches_last(std::span<const protocol::PatchEntry> entries, std::size_t index) {
    std::string path = touched_path(entries[index]);
    return std::none_of(
        entries.begin() + static_cast<std::ptrdiff_t>(index) + 1, entries.end(),
        [&](const protocol::PatchEntry& later) { return touched_path(later) == path; });
}

} // namespace qv::update
