#pragma once

#include "keys/auth_client.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace qv::keys {

// How the key step failed: the status line to show, the failure's own text and what lies
// below it (cause_text).
struct KeyStepFailure {
    std::string status;
    std::string failure;
    std::string cause = {};
};

inline constexpr const char* k_key_step_status = "Verifying game files...";
inline constexpr const char* k_key_step_done = "Game is ready!";

// Obtains the keys from the authentication service and writes them into `exe_path`; logs a
// failure. The caller shows k_key_step_status while it runs, then k_key_step_done or the
// failure's status.
std::expected<void, KeyStepFailure>
run_key_step(const net::HttpClient& client, const std::string& auth_base_url,
             const std::filesystem::path& game_dir, const std::filesystem::path& exe_path,
             const std::filesystem::path& key_target_path, hashing::FileHasher& hasher,
             const AuthOptions& options = {});

} // namespace qv::keys
