#pragma once

#include "base/error.hpp"
#include "protocol/manifest.hpp"
#include "update/player_settings.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace qv::update {

// The player's cap is kept in the settings file (player_settings.hpp) as "download_limit".

// The cap the player chose (/limit), 0 for "off"; nothing when they chose none, or the file is
// missing or unreadable.
std::optional<std::uint64_t> load_player_download_limit(const std::filesystem::path& game_dir);

// Remembers the player's cap (0: none, whatever the manifest says) for the next runs.
Result<> save_player_download_limit(const std::filesystem::path& game_dir,
                                    std::uint64_t bytes_per_second);

// The cap of a run in bytes per second, 0 for none: the player's choice, else the manifest's
// "download_limit".
std::uint64_t run_download_limit(std::optional<std::uint64_t> player,
                                 const protocol::Manifest& manifest);

} // namespace qv::update
