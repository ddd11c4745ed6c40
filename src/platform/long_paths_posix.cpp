#include "platform/long_paths.hpp"

namespace qv::platform {

std::filesystem::path folder_for_long_paths(const std::filesystem::path& folder) {
    return folder;
}

std::filesystem::path long_path_form(const std::filesystem::path& path) {
    return path;
}

std::filesystem::path usual_path_form(const std::filesystem::path& path) {
    return path;
}

} // namespace qv::platform
