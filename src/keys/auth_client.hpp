#pragma once

#include "base/error.hpp"
#include "config/settings.hpp"
#include "hashing/file_hasher.hpp"
#include "net/client_settings.hpp"
#include "net/http.hpp"
#include "protocol/auth.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::keys {

inline constexpr const char* k_auth_target = "quorvane_patcher::patcher::auth_client";

// The GRF archive names of data.ini's [Data] section ("[Data]" ASCII case-insensitive), ordered
// by their numeric keys (unsigned 32-bit, optional "+", leading zeros allowed; stable for equal
// keys). Comments (";"), empty values, other sections and lines before the first [Data] do not
// count.
std::vector<std::string> read_grf_list(std::string_view data_ini);

struct AuthOptions {
    net::ClientOptions client = net::auth_client_options();
    std::string signing_key = config::auth_signing_key();
    std::string data_ini_name = config::data_ini_name(); // in the game folder
    // The computer's clock, which signs the request's time (tests set it wrong on purpose).
    std::function<std::chrono::system_clock::time_point()> clock = std::chrono::system_clock::now;
};

// Proves the installation (data.ini, GRF hashes, the canonical hash of `key_target_path`) to the
// authentication service in one signed POST to <auth_base_url>/verify and returns its keys. When
// the service refuses the request's time and its answer carries a Date, the request is signed
// once more with the computer's clock corrected by the difference.
Result<protocol::ObfuscationKeys> verify_installation(const net::HttpClient& client,
                                                      const std::string& auth_base_url,
                                                      const std::filesystem::path& game_dir,
                                                      const std::filesystem::path& key_target_path,
                                                      hashing::FileHasher& hasher,
                                                      const AuthOptions& options = {});

} // namespace qv::keys
