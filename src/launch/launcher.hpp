#pragma once

#include "base/error.hpp"
#include "config/patcher_config.hpp"

#include <filesystem>
#include <string>

namespace qv::launch {

inline constexpr const char* k_launcher_target = "quorvane_patcher::launcher";
inline constexpr const char* k_game_argument = "1qvr1";

// Whether a Windows compatibility layer runs us: WINEPREFIX, WINE_VERSION, PROTON_VERSION or
// CX_BOTTLE set to valid text (empty counts).
bool is_wine();

// Start-Process -FilePath '<exe>' -WorkingDirectory '<dir>' -ArgumentList '1qvr1' -Verb 'RunAs',
// each value a single-quoted literal with its apostrophes doubled.
std::string powershell_command(const std::filesystem::path& exe,
                               const std::filesystem::path& game_dir);

// Starts the game with "1qvr1" in its folder, elevated through PowerShell on Windows and directly
// under Wine/Proton or on other systems. Never waits for it.
Result<> launch_game(const config::PatcherConfig& config);

} // namespace qv::launch
