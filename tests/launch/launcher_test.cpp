#include "launch/launcher.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace qv::launch {
namespace {

using namespace std::chrono_literals;

// Removes the markers at both ends of a test. Earlier values are not put back, so later tests also
// start without them.
class ScopedUnset {
public:
    ScopedUnset() {
        for (const char* name : k_names)
            ::unsetenv(name);
    }
    ~ScopedUnset() {
        for (const char* name : k_names)
            ::unsetenv(name);
    }
    static constexpr const char* k_names[] = {"WINEPREFIX", "WINE_VERSION", "PROTON_VERSION",
                                              "CX_BOTTLE"};
};

TEST(IsWine, AnyMarkerWithValidTextCounts) {
    ScopedUnset clean;
    EXPECT_FALSE(is_wine());
    ::setenv("WINEPREFIX", "", 1);
    EXPECT_TRUE(is_wine());
    ::unsetenv("WINEPREFIX");
    ::setenv("CX_BOTTLE", "\xff\xfe", 1); // not valid text: absent
    EXPECT_FALSE(is_wine());
    ::setenv("PROTON_VERSION", "8.0", 1);
    // CX_BOTTLE still holds its invalid text here, so one unreadable marker must not end the
    // search for the others.
    EXPECT_TRUE(is_wine());
}

TEST(PowershellCommand, QuotesEachValueAndDoublesApostrophes) {
    EXPECT_EQ(powershell_command("C:\\Games\\O'Brien's\\Quorvane.exe", "C:\\Games\\O'Brien's"),
              "$status = 0; try { $start = New-Object System.Diagnostics.ProcessStartInfo; "
              "$start.FileName = 'C:\\Games\\O''Brien''s\\Quorvane.exe'; "
              "$start.WorkingDirectory = 'C:\\Games\\O''Brien''s'; $start.Arguments = '1qvr1'; "
              "$start.Verb = 'RunAs'; $start.UseShellExecute = $true; "
              "[void][System.Diagnostics.Process]::Start($start) } catch { $status = 1; "
              "$e = $_.Exception; while ($e -ne $null -and -not ($e -is "
              "[System.ComponentModel.Win32Exception])) { $e = $e.InnerException }; "
              "if ($e -ne $null -and $e.NativeErrorCode -gt 1) { $status = $e.NativeErrorCode } "
              "}; exit $status");
    // The typographic quotation marks end a PowerShell string too: each is doubled, so this
    // folder name stays one value instead of starting a command of its own.
    for (std::string quote : {"\u2018", "\u2019", "\u201A", "\u201B"}) {
        std::string folder = "C:\\O" + quote + "; calc; " + quote;
        std::string doubled = "C:\\O" + quote + quote + "; calc; " + quote + quote;
        std::string command = powershell_command(folder + "\\Quorvane.exe", folder);
        EXPECT_NE(command.find("$start.FileName = '" + doubled +
                               "\\Quorvane.exe'; "
                               "$start.WorkingDirectory = '" +
                               doubled + "'; "),
                  std::string::npos)
            << command;
    }
}

TEST(PowershellArguments, RunTheCommandWithoutWindowProfileOrPrompt) {
    auto arguments = powershell_arguments("C:\\G\\Quorvane.exe", "C:\\G");
    std::vector<std::string> expected = {
        "-NoProfile", "-NonInteractive", "-WindowStyle",
        "Hidden",     "-Command",        powershell_command("C:\\G\\Quorvane.exe", "C:\\G")};
    EXPECT_EQ(arguments, expected);
}

TEST(ElevatedStartOutcome, TellsAStartFromARefusalAndAFailure) {
    EXPECT_TRUE(elevated_start_outcome(0));
    auto refused = elevated_start_outcome(1223);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "The game was not started: Windows asked for permission and it was refused");
    auto failed = elevated_start_outcome(1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "The game could not be started: Windows PowerShell could "
                                        "not ask Windows to start it");
    // Any other status is the Windows error that kept the game from starting, in words.
    auto missing = elevated_start_outcome(2);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("The game could not be started: "));
    EXPECT_GT(missing.error().message().size(),
              std::string("The game could not be started: ").size());
}

TEST(LaunchGame, StartsTheGameInItsFolderWithTheArgument) {
    ScopedUnset clean;
    test::TempDir dir;
    // The apostrophe, the blank and the non-ASCII letter would each show up a path that is quoted
    // or converted wrongly on the way to the child.
    auto game_dir = dir / "O'Brien \xea\xb0\x80";
    // The script writes to args.tmp and renames it at the end, so args.txt is complete as soon as
    // it exists.
    test::write_text(
        game_dir / "Quorvane.exe",
        "#!/bin/sh\nprintf '%s\\n' \"$@\" > args.tmp\npwd >> args.tmp\nmv args.tmp args.txt\n");
    ::chmod((game_dir / "Quorvane.exe").c_str(), 0755);
    test::LogCapture capture;
    config::PatcherConfig config{.game_exe = "Quorvane.exe", .game_dir = game_dir};
    ASSERT_TRUE(launch_game(config));
    EXPECT_TRUE(capture.contains("Launching game (Wine/Proton or non-Windows): " +
                                 (game_dir / "Quorvane.exe").string()));
    EXPECT_TRUE(capture.contains("Game launch command executed"));
    // The launch does not wait for the game, so the result is polled for at most 100 times 50 ms,
    // or 5 s.
    for (int i = 0; i < 100 && !std::filesystem::exists(game_dir / "args.txt"); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(test::read_text(game_dir / "args.txt"), "1qvr1\n" + game_dir.string() + "\n");
}

// The file is looked for before anything is logged, so a failed launch leaves no message claiming
// a start.
TEST(LaunchGame, AMissingExecutableStartsNothing) {
    test::TempDir dir;
    test::LogCapture capture;
    auto launched = launch_game({.game_exe = "Quorvane.exe", .game_dir = dir.path()});
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().message(),
              "Game executable not found: " + (dir / "Quorvane.exe").string());
    EXPECT_TRUE(capture.messages().empty());
}

} // namespace
} // namespace qv::launch
