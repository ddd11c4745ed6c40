#include "base/paths.hpp"

#include "base/text.hpp"

#include <vector>

namespace qv {

Result<std::filesystem::path> relative_path_inside(std::string_view text) {
    const std::string_view original = text;
    if (text.empty())
        return fail("empty path");
    if (text.front() == '/' || text.front() == '\\')
        return fail("{} is absolute", text);
    if (text.size() >= 2 && text[1] == ':')
        return fail("{} starts with a drive", text);

    std::vector<std::string_view> parts;
    while (!text.empty()) {
        auto separator = text.find_first_of("/\\");
        std::string_view part = text.substr(0, separator);
        text =
            separator == std::string_view::npos ? std::string_view{} : text.substr(separator + 1);
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (parts.empty())
                return fail("{} leads outside its folder", original);
            parts.pop_back();
            continue;
        }
        // A colon inside a name is an alternate data stream or a device on Windows.
        if (part.find(':') != std::string_view::npos || part.find('\0') != std::string_view::npos)
            return fail("{} holds a name that is not a plain file name", original);
        parts.push_back(part);
    }
    if (parts.empty())
        return fail("{} names no file", original);
    std::filesystem::path path;
    for (std::string_view part : parts)
        path /= path_from_utf8(part);
    return path;
}

} // namespace qv
