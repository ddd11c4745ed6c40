#include "base/paths.hpp"
#include "platform/long_paths.hpp"
#include "platform/win32_text.hpp"

namespace qv::platform {

namespace {
constexpr std::size_t k_longest_usual_folder = 120;
// A folder's path must leave room for an 8.3 name (CreateDirectory takes 248 characters), and a
// path a little shorter still may grow by a name joined later.
constexpr std::size_t k_longest_usual_path = 240;

std::filesystem::path extended_form(const std::filesystem::path& path) {
    auto extended = extended_length_path(win32::narrow(path.native()));
    return extended ? std::filesystem::path(win32::widen(*extended)) : path;
}
} // namespace

std::filesystem::path folder_for_long_paths(const std::filesystem::path& folder) {
    return folder.native().size() <= k_longest_usual_folder ? folder : extended_form(folder);
}

std::filesystem::path long_path_form(const std::filesystem::path& path) {
    return path.native().size() < k_longest_usual_path || !path.is_absolute() ? path
                                                                              : extended_form(path);
}

std::filesystem::path usual_path_form(const std::filesystem::path& path) {
    return std::filesystem::path(
        win32::widen(without_extended_length_prefix(win32::narrow(path.native()))));
}

} // namespace qv::platform
