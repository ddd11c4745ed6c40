#include "keys/key_step.hpp"

#include "base/log.hpp"
#include "config/app_log.hpp"
#include "keys/exe_patcher.hpp"

namespace qv::keys {

namespace {
using config::k_app_target;

std::unexpected<KeyStepFailure> fail_step(const Error& error, const char* log_text,
                                          const char* status_text) {
    const std::string& text = error.message();
    QV_LOG_ERROR(k_app_target, "{}{}", log_text, describe_chain(error));
    return std::unexpected(
        KeyStepFailure{fmt::format("{}{}", status_text, text), text, cause_text(error)});
}
} // namespace

std::expected<void, KeyStepFailure>
run_key_step(const net::HttpClient& client, const std::string& auth_base_url,
             const std::filesystem::path& game_dir, const std::filesystem::path& exe_path,
             const std::filesystem::path& key_target_path, hashing::FileHasher& hasher,
             const AuthOptions& options) {
    auto keys =
        verify_installation(client, auth_base_url, game_dir, key_target_path, hasher, options);
    if (!keys)
        return fail_step(keys.error(), "Auth verification failed: ", "Verification failed: ");
    // Reached only with a full set of keys, so a failed verification leaves exe_path untouched.
    auto patched = patch_exe_keys(exe_path, *keys);
    if (!patched)
        return fail_step(patched.error(),
                         "Failed to patch encryption keys: ", "Failed to patch game: ");
    return {};
}

} // namespace qv::keys
