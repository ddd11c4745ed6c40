#pragma once

#include "base/error.hpp"
#include "config/build_settings.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::config {

// What a front end hands the update pipeline, the key step and the launcher. Built once per
// front end and never changed afterwards.
inline constexpr const char* k_game_exe = built_in::k_game_exe; // QUORVANE_GAME_EXE
// The file the patcher leaves in every game folder it has updated (its saved id).
inline constexpr const char* k_state_file_name = "patcher_state.json";

struct PatcherConfig {
    std::string game_exe = k_game_exe; // file name of the game executable
    // The working directory at start when it holds the game, else the patcher's own folder when
    // that does (or when neither does and the patcher's folder is known); empty if unreadable.
    std::filesystem::path game_dir = {};
    std::string manifest_url = {};
    std::string auth_base_url = {};
    std::optional<std::string> key_target_exe = {}; // receives the keys instead of game_exe
    // The keys the manifest must be signed with (base64 DER SubjectPublicKeyInfo, any one of
    // them); none: the manifest is taken unsigned.
    std::vector<std::string> manifest_public_keys = {};
    std::size_t manifest_signatures_required = 1; // distinct keys of that list
    std::filesystem::path working_dir = {};       // the working directory at start
    std::filesystem::path patcher_dir = {}; // the folder of the patcher's executable, if known
};

// The configuration from the built-in settings, the current working directory and the folder
// of the patcher itself.
PatcherConfig make_patcher_config();

// The game folder of a patcher started in `working_dir` from `patcher_dir`: the working directory
// when it holds the game (its executable or the patcher's state file), else the patcher's folder
// (when known). A shortcut without its "Start in" folder or a scheduled task (started in
// System32) thus still finds the game beside the patcher.
std::filesystem::path choose_game_dir(const std::filesystem::path& working_dir,
                                      const std::filesystem::path& patcher_dir,
                                      const std::string& game_exe);

// Whether the whole client may be installed into the configured game folder: only into the
// patcher's own folder, and never a system or profile folder (the Desktop, Documents, ...).
// Fails with a sentence that names both folders and says to start the patcher from its own one.
Result<> check_install_folder(const PatcherConfig& config);

// game_dir joined with game_exe: the executable the launcher starts.
std::filesystem::path game_exe_path(const PatcherConfig& config);

// game_dir joined with key_target_exe when present, else with game_exe.
std::filesystem::path key_target_path(const PatcherConfig& config);

} // namespace qv::config
