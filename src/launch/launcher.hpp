#pragma once

#include "base/error.hpp"
#include "config/patcher_config.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qv::launch {

inline constexpr const char* k_launcher_target = "quorvane_patcher::launcher";
inline constexpr const char* k_game_argument = "1qvr1";

// Whether a Windows compatibility layer runs us: WINEPREFIX, WINE_VERSION, PROTON_VERSION or
// CX_BOTTLE set to valid text (empty counts).
bool is_wine();

// What the player is told when the Windows permission prompt was answered with No.
inline constexpr const char* k_elevation_refused =
    "The game was not started: Windows asked for permission and it was refused";

// The PowerShell command that asks Windows to start `exe` as administrator in `game_dir` with the
// argument 1qvr1 (each value a single-quoted literal with its quotation marks doubled), and ends
// with 0 once it has started, with the Windows error code when Windows did not start it (1223,
// ERROR_CANCELLED: the player refused the prompt) and with 1 on any other failure.
std::string powershell_command(const std::filesystem::path& exe,
                               const std::filesystem::path& game_dir);

// Windows PowerShell's arguments for that command: no profile, no prompts, no window.
std::vector<std::string> powershell_arguments(const std::filesystem::path& exe,
                                              const std::filesystem::path& game_dir);

// What the command's exit status says: started, refused, or why Windows could not start it.
Result<> elevated_start_outcome(std::uint32_t exit_status);

// Starts the game with "1qvr1" in its folder, elevated through PowerShell on Windows and directly
// under Wine/Proton or on other systems. Never waits for the game; on Windows it waits for
// PowerShell, which ends as soon as the player has answered the permission prompt, to tell a
// refusal from a start.
Result<> launch_game(const config::PatcherConfig& config);

} // namespace qv::launch
