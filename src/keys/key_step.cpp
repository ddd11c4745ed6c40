#include "keys/key_step.hpp"

#include "base/log.hpp"

namespace qv::keys {

namespace {
constexpr const char* k_app_target = "quorvane_patcher::app";
}

void run_key_step(const std::string& auth_base_url, const std::filesystem::path& game_dir,
                  const std::filesystem::path& exe_path,
                  const std::filesystem::path& key_target_path, const SharedPtr<TaskPhase>& phase,
                  const SharedPtr<std::string>& status, const AuthOptions& options) {
    phase->set({TaskPhase::Kind::Verifying, {}});
    status->set("Verifying game files...");

    auto keys = verify_installation(auth_base_url, game_dir, key_target_path, options);
    if (!keys) {
        const std::string& text = keys.error().message();
        QV_LOG_ERROR(k_app_target, "Auth verification failed: {}", text);
        status->set(fmt::format("Verification failed: {}", text));
        phase->set(TaskPhase::failed(text));
        return;
    }
    auto patched = patch_exe_keys(exe_path, *keys);
    if (!patched) {
        const std::string& text = patched.error().message();
        QV_LOG_ERROR(k_app_target, "Failed to patch encryption keys: {}", text);
        status->set(fmt::format("Failed to patch game: {}", text));
        phase->set(TaskPhase::failed(text));
        return;
    }
    status->set("Game is ready!");
    phase->set({TaskPhase::Kind::Ready, {}});
}

} // namespace qv::keys
