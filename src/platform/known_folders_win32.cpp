#include "platform/files.hpp"
#include "platform/known_folders.hpp"

#include <array>
#include <system_error>
#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

namespace qv::platform {

namespace {

std::filesystem::path known_folder(const KNOWNFOLDERID& id) {
    PWSTR text = nullptr;
    std::filesystem::path folder;
    if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &text)))
        folder = text;
    ::CoTaskMemFree(text);
    return folder;
}

} // namespace

bool is_system_or_profile_folder(const std::filesystem::path& folder) {
    std::error_code code;
    std::filesystem::path absolute = std::filesystem::absolute(folder, code);
    if (!code && absolute.has_root_path() && absolute.relative_path().empty())
        return true; // C:\ and the like
    static const std::array k_ids = {
        &FOLDERID_Windows,      &FOLDERID_System,          &FOLDERID_SystemX86,
        &FOLDERID_ProgramFiles, &FOLDERID_ProgramFilesX86, &FOLDERID_ProgramFilesX64,
        &FOLDERID_Profile,      &FOLDERID_Desktop,         &FOLDERID_Documents,
        &FOLDERID_Downloads,    &FOLDERID_PublicDesktop,   &FOLDERID_UserProfiles};
    for (const KNOWNFOLDERID* id : k_ids) {
        std::filesystem::path known = known_folder(*id);
        if (!known.empty() && same_file(folder, known))
            return true;
    }
    return false;
}

} // namespace qv::platform
