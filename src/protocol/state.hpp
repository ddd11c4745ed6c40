#pragma once

// The state file: patcher_state.json in the game directory, UTF-8 JSON without byte-order mark.
// Written form, byte for byte (33 bytes for id 42, no line feed after the brace):
//   "{" LF "  \"last_applied_patch_id\": " <decimal id> LF "}"
// Read form: optional whitespace around either an object holding `last_applied_patch_id` once
// (an integer 0..4294967295; other keys ignored) or an array holding just that integer.

#include "base/error.hpp"
#include "config/patcher_config.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::protocol {

inline constexpr const char* k_state_target = "quorvane_patcher::patcher::state";
inline constexpr const char* k_state_file_name = config::k_state_file_name;

struct PatcherState {
    std::uint32_t last_applied_patch_id = 0;
};

std::filesystem::path state_file_path(const std::filesystem::path& game_dir);

// The state in its read form; nullopt for anything else.
std::optional<PatcherState> parse_state(std::string_view text);
std::string state_file_text(const PatcherState& state);

// Never fails: a missing, unreadable or malformed file yields id 0.
PatcherState load_state(const std::filesystem::path& game_dir);

// Replaces the state file in `game_dir` with `state` at once.
Result<> save_state(const std::filesystem::path& game_dir, const PatcherState& state);

} // namespace qv::protocol
