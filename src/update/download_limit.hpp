#pragma once

#include "base/error.hpp"
#include "protocol/manifest.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qv::update {

// The player's own settings of an installation, beside its state file in the game folder:
//   {"download_limit": <bytes per second, 0: none>,
//    "installation_id": <32 lowercase hex digits, drawn at random once; names the installation
//                        in run reports and nothing else>}
// Members this version does not know are kept when it writes the file.
inline constexpr const char* k_settings_file_name = "patcher_settings.json";

std::filesystem::path settings_file_path(const std::filesystem::path& game_dir);

// The cap the player chose (/limit), 0 for "off"; nothing when they chose none, or the file is
// missing or unreadable.
std::optional<std::uint64_t> load_player_download_limit(const std::filesystem::path& game_dir);

// Remembers the player's cap (0: none, whatever the manifest says) for the next runs.
Result<> save_player_download_limit(const std::filesystem::path& game_dir,
                                    std::uint64_t bytes_per_second);

// The installation's id, if the file holds a valid one.
std::optional<std::string> load_installation_id(const std::filesystem::path& game_dir);

// The installation's id, drawn and written to the file when it holds none.
Result<std::string> installation_id(const std::filesystem::path& game_dir);

// The cap of a run in bytes per second, 0 for none: the player's choice, else the manifest's
// "download_limit".
std::uint64_t run_download_limit(std::optional<std::uint64_t> player,
                                 const protocol::Manifest& manifest);

} // namespace qv::update
