#include "update/self_update.hpp"

#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "config/app_log.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace qv::update {

namespace {

using config::k_app_target;

bool is_valid_utf8(const std::string& text) {
    // Text that the lossy conversion leaves unchanged had nothing to replace.
    return utf8_lossy(text) == text;
}

std::optional<std::string> utf8_file_name(const std::filesystem::path& path) {
    std::string name = path_text(path.filename());
    if (name.empty() || !is_valid_utf8(name))
        return std::nullopt;
    return name;
}

bool something_at(const std::filesystem::path& path) {
    std::error_code code;
    // Looks at the link itself, so a dangling link still counts as something in the way. A failed
    // query counts as nothing there.
    return std::filesystem::exists(std::filesystem::symlink_status(path, code));
}

Result<> remove_file(const std::filesystem::path& path) {
    std::error_code code;
    // A file that is already gone is not an error for this call, so it ends in success.
    std::filesystem::remove(path, code);
    if (code)
        return std::unexpected(platform::system_error(code));
    return {};
}

} // namespace

// Swaps the extension for the suffix in the same directory: "launcher.exe" with "_old.exe" gives
// "launcher_old.exe". A stem that is empty or not valid UTF-8 is replaced by a fixed name.
std::filesystem::path sibling_with_suffix(const std::filesystem::path& path, const char* suffix) {
    std::string stem = path_text(path.stem());
    if (stem.empty() || !is_valid_utf8(stem))
        stem = "patcher";
    return path.parent_path() / path_from_utf8(stem + suffix);
}

bool is_self_update_target(const std::filesystem::path& target) {
    auto executable = platform::current_executable_path();
    if (!executable)
        return false;
    auto own_name = utf8_file_name(*executable);
    auto target_name = utf8_file_name(target);
    return own_name && target_name && equals_ignore_ascii_case(*own_name, *target_name);
}

std::optional<std::filesystem::path>
self_update_download_path(const std::filesystem::path& target) {
    if (!is_self_update_target(target))
        return std::nullopt;
    std::filesystem::path temporary = sibling_with_suffix(target, "_new.exe");
    QV_LOG_INFO(k_app_target, "Detected self-update, downloading to temporary location: {}",
                path_text(temporary));
    return temporary;
}

Result<> install_self_update(const std::filesystem::path& target,
                             const std::filesystem::path& temporary, UpdateProgress& progress) {
    QV_LOG_INFO(k_app_target, "Performing self-update rename procedure");
    std::filesystem::path old_copy = sibling_with_suffix(target, "_old.exe");
    // The "_old" name must be free before the current executable can move there. Windows refuses
    // to delete a program that is still running, so another open instance ends the update here,
    // with the target untouched.
    if (something_at(old_copy)) {
        if (auto removed = remove_file(old_copy); !removed) {
            QV_LOG_WARN(k_app_target, "Could not remove existing _old file: {}", removed.error());
            return fail("The patcher has been updated but cannot complete the update process. "
                        "Please close any other patcher instances and restart the patcher.");
        }
    }
    // Permissions are copied before the target moves away. With nothing at the target, the running
    // executable supplies them instead.
    if (something_at(target)) {
        // The new executable must run like the old one (on POSIX: keep the executable bits).
        (void)platform::copy_permissions(target, temporary);
        // Windows lets a running executable be renamed but not overwritten, so the old one has to
        // leave its name before the new one can take it.
        if (auto moved = platform::rename_replace(target, old_copy); !moved) {
            QV_LOG_ERROR(k_app_target, "Failed to rename current patcher to _old: {}",
                         moved.error());
            return fail("The patcher has been updated but cannot complete the update process. "
                        "Please restart the patcher to apply the update.");
        }
        QV_LOG_INFO(k_app_target, "Renamed current patcher: {} -> {}", path_text(target),
                    path_text(old_copy));
    } else if (auto executable = platform::current_executable_path()) {
        (void)platform::copy_permissions(*executable, temporary);
    }
    QV_TRY(platform::rename_replace(temporary, target));
    QV_LOG_INFO(k_app_target, "Installed new patcher: {} -> {}", path_text(temporary),
                path_text(target));
    progress.set_status(
        "Patcher update installed! Please restart the patcher to use the new version.");
    return {};
}

// An empty result means there was nothing to clean up or the executable's path is unknown; a
// failed deletion is returned in the outcome, for the caller to handle.
std::optional<CleanupOutcome> cleanup_old_patcher() {
    auto executable = platform::current_executable_path();
    if (!executable)
        return std::nullopt;
    std::filesystem::path old_copy = sibling_with_suffix(*executable, "_old.exe");
    if (!something_at(old_copy))
        return std::nullopt;
    auto removed = remove_file(old_copy);
    return CleanupOutcome{old_copy, removed ? std::nullopt : std::optional<Error>(removed.error())};
}

} // namespace qv::update
