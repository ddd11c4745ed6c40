#pragma once

#include "base/error.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qv::update {

// The player's own settings of an installation, beside its state file in the game folder:
//   {"download_limit"?: <bytes per second, 0: none>, "news_shown"?: <news_release's text>,
//    "installation_id"?: <32 lowercase hex digits, drawn at random once; names the installation
//                         in run reports and nothing else>}
// Members this version does not know are kept when it writes the file.
inline constexpr const char* k_settings_file_name = "patcher_settings.json";

std::filesystem::path settings_file_path(const std::filesystem::path& game_dir);

// The file's members, or an empty object when it is missing, unreadable or not a JSON object.
nlohmann::ordered_json read_player_settings(const std::filesystem::path& game_dir);

// Sets one member of the file, keeping the others, and replaces the file at once.
Result<> save_player_setting(const std::filesystem::path& game_dir, const std::string& member,
                             nlohmann::ordered_json value);

// The installation's id, if the file holds a valid one.
std::optional<std::string> load_installation_id(const std::filesystem::path& game_dir);

// The installation's id, drawn and written to the file when it holds none.
Result<std::string> installation_id(const std::filesystem::path& game_dir);

} // namespace qv::update
