#pragma once

#include "base/error.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace qv::update {

// The player's own settings of an installation, beside its state file in the game folder:
//   {"download_limit"?: <bytes per second, 0: none>, "news_shown"?: <news_release's text>}
// Members this version does not know are kept when it writes the file.
inline constexpr const char* k_settings_file_name = "patcher_settings.json";

std::filesystem::path settings_file_path(const std::filesystem::path& game_dir);

// The file's members, or an empty object when it is missing, unreadable or not a JSON object.
nlohmann::ordered_json read_player_settings(const std::filesystem::path& game_dir);

// Sets one member of the file, keeping the others, and replaces the file at once.
Result<> save_player_setting(const std::filesystem::path& game_dir, const std::string& member,
                             nlohmann::ordered_json value);

} // namespace qv::update
