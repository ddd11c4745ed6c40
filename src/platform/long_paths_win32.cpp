#include "base/paths.hpp"
#include "platform/long_paths.hpp"
#include "platform/win32_text.hpp"

namespace qv::platform {

namespace {
constexpr std::size_t k_longest_usual_folder = 120;
}

std::filesystem::path folder_for_long_paths(const std::filesystem::path& folder) {
    if (folder.native().size() <= k_longest_usual_folder)
        return folder;
    auto extended = extended_length_path(win32::narrow(folder.native()));
    return extended ? std::filesystem::path(win32::widen(*extended)) : folder;
}

std::filesystem::path usual_path_form(const std::filesystem::path& path) {
    return std::filesystem::path(
        win32::widen(without_extended_length_prefix(win32::narrow(path.native()))));
}

} // namespace qv::platform
