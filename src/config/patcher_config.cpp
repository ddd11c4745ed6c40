#include "config/patcher_config.hpp"

#include "base/text.hpp"
#include "config/settings.hpp"

#include <algorithm>
#include <string_view>

namespace qv::config {

namespace {

// The comma-separated list, blanks around each item dropped, empty items skipped.
std::vector<std::string> split_list(std::string_view list) {
    std::vector<std::string> items;
    while (!list.empty()) {
        std::size_t comma = std::min(list.find(','), list.size());
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        if (!item.empty())
            items.emplace_back(item);
        list.remove_prefix(std::min(comma + 1, list.size()));
    }
    return items;
}

} // namespace

PatcherConfig make_patcher_config() {
    std::error_code code;
    std::filesystem::path game_dir = std::filesystem::current_path(code);
    if (code)
        game_dir.clear();
    return PatcherConfig{
        .game_exe = k_game_exe,
        .game_dir = std::move(game_dir),
        .manifest_url = manifest_url(),
        .auth_base_url = auth_base_url(),
        .key_target_exe = std::nullopt,
        .manifest_public_keys = split_list(manifest_public_keys()),
    };
}

std::filesystem::path game_exe_path(const PatcherConfig& config) {
    return config.game_dir / path_from_utf8(config.game_exe);
}

std::filesystem::path key_target_path(const PatcherConfig& config) {
    return config.game_dir / path_from_utf8(config.key_target_exe.value_or(config.game_exe));
}

} // namespace qv::config
