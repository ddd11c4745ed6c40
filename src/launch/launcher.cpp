#include "launch/launcher.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/long_paths.hpp"
#include "platform/process.hpp"

#include <array>
#include <chrono>
#include <system_error>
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

// How long the player may look at the permission prompt before the start is taken as done: the
// patcher waits for PowerShell, which ends as soon as the prompt is answered.
constexpr std::chrono::minutes k_prompt_wait{5};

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
    // Process.Start rather than Start-Process: the cmdlet reports a refused prompt as a bare
    // InvalidOperationException, without the Windows error code that tells it apart. The error
    // comes wrapped (MethodInvocationException), so the chain is walked down to it.
    return fmt::format(
        "$status = 0; "
        "try {{ "
        "$start = New-Object System.Diagnostics.ProcessStartInfo; "
        "$start.FileName = {}; $start.WorkingDirectory = {}; $start.Arguments = {}; "
        "$start.Verb = 'RunAs'; $start.UseShellExecute = $true; "
        "[void][System.Diagnostics.Process]::Start($start) "
        "}} catch {{ "
        "$status = 1; $e = $_.Exception; "
        "while ($e -ne $null -and -not ($e -is [System.ComponentModel.Win32Exception])) "
        "{{ $e = $e.InnerException }}; "
        "if ($e -ne $null -and $e.NativeErrorCode -gt 1) {{ $status = $e.NativeErrorCode }} "
        "}}; "
        "exit $status",
        single_quoted(utf8_lossy(path_text(exe))), single_quoted(utf8_lossy(path_text(game_dir))),
        single_quoted(k_game_argument));
}

std::vector<std::string> powershell_arguments(const std::filesystem::path& exe,
                                              const std::filesystem::path& game_dir) {
    return {"-NoProfile", "-NonInteractive", "-WindowStyle",
            "Hidden",     "-Command",        powershell_command(exe, game_dir)};
}

Result<> elevated_start_outcome(std::uint32_t exit_status) {
    constexpr std::uint32_t k_cancelled = 1223; // ERROR_CANCELLED
    if (exit_status == 0)
        return {};
    if (exit_status == k_cancelled)
        return fail("{}", k_elevation_refused);
    if (exit_status == 1)
        return fail("The game could not be started: Windows PowerShell could not ask Windows to "
                    "start it");
    return fail("The game could not be started: {}",
                platform::error_text({static_cast<int>(exit_status), std::system_category()}));
}

Result<> launch_game(const config::PatcherConfig& config) {
    std::filesystem::path exe = config::game_exe_path(config);
    std::error_code code;
    if (!std::filesystem::exists(std::filesystem::status(exe, code)))
        return fail("Game executable not found: {}", path_text(exe));

    if (is_wine() || !k_windows) {
        QV_LOG_INFO(k_launcher_target, "Launching game (Wine/Proton or non-Windows): {}",
                    path_text(exe));
        std::array<std::string, 1> arguments = {k_game_argument};
        // Process creation takes no extended-length paths.
        QV_TRY(platform::start_detached_process(platform::usual_path_form(exe), arguments,
                                                platform::usual_path_form(config.game_dir)));
    } else {
        QV_LOG_INFO(k_launcher_target, "Launching game with elevated privileges: {}",
                    path_text(exe));
        QV_TRY_ASSIGN(auto status,
                      platform::run_windows_powershell(
                          powershell_arguments(platform::usual_path_form(exe),
                                               platform::usual_path_form(config.game_dir)),
                          k_prompt_wait));
        if (!status)
            QV_LOG_WARN(k_launcher_target,
                        "Windows PowerShell has not ended {} s after it was asked to start the "
                        "game: the game is taken as started",
                        std::chrono::duration_cast<std::chrono::seconds>(k_prompt_wait).count());
        else
            QV_TRY(elevated_start_outcome(*status));
    }
    QV_LOG_INFO(k_launcher_target, "Game launch command executed");
    return {};
}

} // namespace qv::launch
