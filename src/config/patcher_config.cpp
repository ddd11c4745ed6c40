#include "config/patcher_config.hpp"

#include "base/text.hpp"
#include "config/settings.hpp"
#include "platform/long_paths.hpp"

namespace qv::config {

PatcherConfig make_patcher_config() {
    std::error_code code;
    std::filesystem::path game_dir = std::filesystem::current_path(code);
    if (code)
        game_dir.clear();
    else
        game_dir = platform::folder_for_long_paths(game_dir);
    return PatcherConfig{
        .game_exe = k_game_exe,
        .game_dir = std::move(game_dir),
        .manifest_url = manifest_url(),
        .auth_base_url = auth_base_url(),
        .key_target_exe = std::nullopt,
        .manifest_public_keys = manifest_public_keys(),
    };
}

std::filesystem::path game_exe_path(const PatcherConfig& config) {
    return config.game_dir / path_from_utf8(config.game_exe);
}

std::filesystem::path key_target_path(const PatcherConfig& config) {
    return config.game_dir / path_from_utf8(config.key_target_exe.value_or(config.game_exe));
}

} // namespace qv::config
