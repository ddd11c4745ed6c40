#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"

#include <array>
#include <system_error>

namespace qv::platform {

bool is_system_or_profile_folder(const std::filesystem::path& folder) {
    static constexpr std::array k_system_folders = {
        "/",    "/bin",     "/boot",      "/dev",           "/etc",     "/lib", "/lib64",
        "/opt", "/proc",    "/root",      "/run",           "/sbin",    "/sys", "/tmp",
        "/usr", "/usr/bin", "/usr/local", "/usr/local/bin", "/usr/lib", "/var", "/home"};
    for (const char* system : k_system_folders)
        if (same_file(folder, system))
            return true;
    auto home = environment_variable("HOME");
    if (!home || home->empty())
        return false;
    std::filesystem::path profile = *home;
    for (const char* own : {"", "Desktop", "Documents", "Downloads"})
        if (same_file(folder, *own == '\0' ? profile : profile / own))
            return true;
    return false;
}

} // namespace qv::platform
