/*
 * Works out which folder the game belongs in and gathers the settings of a run into one
 * PatcherConfig. make_patcher_config finds the working directory and the executable's folder, lets
 * choose_game_dir pick between them and adds the values from the settings. check_install_folder
 * judges from such a config whether a new install may go there, and the last two functions build
 * paths from it. An empty folder path stands for one that could not be found.
 */
#include "config/patcher_config.hpp"

#include "base/text.hpp"
#include "config/settings.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/long_paths.hpp"
#include "platform/process.hpp"

namespace qv::config {

namespace {

// Either the game's executable or the state file is enough. The error_code overloads make a folder
// that cannot be read count as holding no game instead of throwing.
bool holds_game(const std::filesystem::path& folder, const std::string& game_exe) {
    std::error_code code;
    return std::filesystem::exists(folder / path_from_utf8(game_exe), code) ||
           std::filesystem::exists(folder / k_state_file_name, code);
}

std::filesystem::path patcher_folder() {
    auto executable = platform::current_executable_path();
    return executable ? executable->parent_path() : std::filesystem::path();
}

} // namespace

std::filesystem::path choose_game_dir(const std::filesystem::path& working_dir,
                                      const std::filesystem::path& patcher_dir,
                                      const std::string& game_exe) {
    // The working directory wins when both folders hold a game.
    if (patcher_dir.empty() || holds_game(working_dir, game_exe))
        return working_dir;
    if (holds_game(patcher_dir, game_exe))
        return patcher_dir;
    // No game in either: an update applies in the working directory as it always did; an
    // install from nothing is allowed only in the patcher's folder (check_install_folder).
    return working_dir;
}

Result<> check_install_folder(const PatcherConfig& config) {
    const std::filesystem::path& folder = config.game_dir;
    // The caller must already have found that game_dir holds no game: the messages say so, but
    // nothing here looks. An unknown patcher folder is refused before same_file would have to
    // compare it.
    if (config.patcher_dir.empty() || !platform::same_file(folder, config.patcher_dir))
        return fail("No game in {}, the folder the patcher was started in, and the patcher itself "
                    "is in {}: the game is installed only beside the patcher. Put the patcher "
                    "in the folder the game should go to and start it from its own folder.",
                    path_text(folder),
                    config.patcher_dir.empty() ? std::string("a folder it cannot tell")
                                               : path_text(config.patcher_dir));
    if (platform::is_system_or_profile_folder(folder))
        return fail("No game in {}, the folder the patcher was started in, and the patcher is in "
                    "{}, a system or personal folder the game is never installed into. Put the "
                    "patcher in a folder of its own (the folder the game should go to) and start "
                    "it from its own folder.",
                    path_text(config.working_dir), path_text(config.patcher_dir));
    return {};
}

PatcherConfig make_patcher_config() {
    std::error_code code;
    std::filesystem::path working_dir = std::filesystem::current_path(code);
    if (code)
        working_dir.clear();
    else
        working_dir = platform::folder_for_long_paths(working_dir);
    std::filesystem::path patcher_dir = patcher_folder();
    if (!patcher_dir.empty())
        patcher_dir = platform::folder_for_long_paths(patcher_dir);
    // Braced initialisers run in the order written, so choose_game_dir reads both folders before
    // the last two lines move them away.
    return PatcherConfig{
        .game_exe = k_game_exe,
        .game_dir = choose_game_dir(working_dir, patcher_dir, k_game_exe),
        .manifest_url = manifest_url(),
        .auth_base_url = auth_base_url(),
        .key_target_exe = std::nullopt,
        .manifest_public_keys = manifest_public_keys(),
        .manifest_signatures_required = manifest_signatures_required(),
        .working_dir = std::move(working_dir),
        .patcher_dir = std::move(patcher_dir),
    };
}

std::filesystem::path game_exe_path(const PatcherConfig& config) {
    return config.game_dir / path_from_utf8(config.game_exe);
}

std::filesystem::path key_target_path(const PatcherConfig& config) {
    // Without a key_target_exe, as make_patcher_config leaves it, this is the same path as
    // game_exe_path.
    return config.game_dir / path_from_utf8(config.key_target_exe.value_or(config.game_exe));
}

} // namespace qv::config
