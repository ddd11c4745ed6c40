/*
 * Starts the game, either directly or through a PowerShell command that asks for elevation.
 * launch_game checks that the executable exists and picks the route; on the PowerShell route,
 * paths pass through single_quoted so that they stay plain text inside the command.
 */
#include "launch/launcher.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/process.hpp"

#include <array>
#include <vector>

namespace qv::launch {

namespace {

#ifdef _WIN32
// A constant rather than a preprocessor branch in launch_game, so both routes are compiled on
// every platform.
constexpr bool k_windows = true;
#else
constexpr bool k_windows = false;
#endif

// PowerShell ends a single-quoted string at any of five quotation marks: the apostrophe and the
// typographic U+2018, U+2019, U+201A and U+201B. Each is doubled, so a folder name can neither
// break the command nor add commands of its own.
std::size_t closing_quote_length(std::string_view text) {
    for (std::string_view quote : {"'", "\u2018", "\u2019", "\u201A", "\u201B"}) {
        if (text.starts_with(quote))
            return quote.size();
    }
    return 0;
}

// "Bob's" becomes 'Bob''s'. Text other than quotation marks is copied byte by byte, which leaves
// multi-byte characters intact; a typographic mark is three bytes in UTF-8 and is doubled as a
// unit.
std::string single_quoted(std::string_view text) {
    std::string quoted = "'";
    while (!text.empty()) {
        std::size_t quote = closing_quote_length(text);
        std::size_t length = quote == 0 ? 1 : quote;
        quoted += text.substr(0, length);
        if (quote != 0)
            quoted += text.substr(0, length);
        text.remove_prefix(length);
    }
    return quoted + "'";
}

} // namespace

bool is_wine() {
    for (const char* name : {"WINEPREFIX", "WINE_VERSION", "PROTON_VERSION", "CX_BOTTLE"}) {
        if (auto value = platform::environment_variable(name); value && is_valid_utf8(*value))
            return true;
    }
    return false;
}

std::string powershell_command(const std::filesystem::path& exe,
                               const std::filesystem::path& game_dir) {
    return fmt::format("Start-Process -FilePath {} -WorkingDirectory {} -ArgumentList {} -Verb {}",
                       single_quoted(utf8_lossy(path_text(exe))),
                       single_quoted(utf8_lossy(path_text(game_dir))),
                       single_quoted(k_game_argument), single_quoted("RunAs"));
}

Result<> launch_game(const config::PatcherConfig& config) {
    std::filesystem::path exe = config::game_exe_path(config);
    // With an error code, a failing status query does not throw; it ends in the "not found"
    // message below.
    std::error_code code;
    if (!std::filesystem::exists(std::filesystem::status(exe, code)))
        return fail("Game executable not found: {}", path_text(exe));

    // is_wine is needed beside k_windows because a Windows build can itself run under Wine, where
    // the direct start is wanted.
    if (is_wine() || !k_windows) {
        QV_LOG_INFO(k_launcher_target, "Launching game (Wine/Proton or non-Windows): {}",
                    path_text(exe));
        std::array<std::string, 1> arguments = {k_game_argument};
        QV_TRY(platform::start_detached_process(exe, arguments, config.game_dir));
    } else {
        QV_LOG_INFO(k_launcher_target, "Launching game with elevated privileges: {}",
                    path_text(exe));
        // The whole command is one argument after -Command.
        std::array<std::string, 2> arguments = {"-Command",
                                                powershell_command(exe, config.game_dir)};
        QV_TRY(platform::start_windows_powershell(arguments));
    }
    QV_LOG_INFO(k_launcher_target, "Game launch command executed");
    return {};
}

} // namespace qv::launch
