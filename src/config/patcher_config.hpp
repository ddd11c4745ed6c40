#pragma once

#include "config/build_settings.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::config {

// What a front end hands the update pipeline, the key step and the launcher. Built once per
// front end and never changed afterwards.
inline constexpr const char* k_game_exe = built_in::k_game_exe; // QUORVANE_GAME_EXE

struct PatcherConfig {
    std::string game_exe = k_game_exe;   // file name of the game executable
    std::filesystem::path game_dir = {}; // the working directory at start; empty if unreadable
    std::string manifest_url = {};
    std::string auth_base_url = {};
    std::optional<std::string> key_target_exe = {}; // receives the keys instead of game_exe
    // The keys the manifest must be signed with (base64 DER SubjectPublicKeyInfo, any one of
    // them); none: the manifest is taken unsigned.
    std::vector<std::string> manifest_public_keys = {};
};

// The configuration from the built-in settings and the current working directory.
PatcherConfig make_patcher_config();

// game_dir joined with game_exe: the executable the launcher starts.
std::filesystem::path game_exe_path(const PatcherConfig& config);

// game_dir joined with key_target_exe when present, else with game_exe.
std::filesystem::path key_target_path(const PatcherConfig& config);

} // namespace qv::config
