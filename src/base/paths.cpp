#include "base/paths.hpp"

#include "base/hex.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace qv {

namespace {

bool is_reserved_device_name(std::string_view part) {
    // The device is named by the part before the first dot, blanks before it ignored.
    std::string_view stem = part.substr(0, part.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.remove_suffix(1);
    for (std::string_view device : {"CON", "PRN", "AUX", "NUL"}) {
        if (equals_ignore_ascii_case(stem, device))
            return true;
    }
    if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9') {
        for (std::string_view device : {"COM", "LPT"}) {
            if (equals_ignore_ascii_case(stem.substr(0, 3), device))
                return true;
        }
    }
    return false;
}

// An 8.3 short name such as PROGRA~1 or DATA~12.GRF: Windows resolves it to whichever long name
// it stands for, so it would reach a file that the path does not name.
bool is_short_name_alias(std::string_view part) {
    auto dot = part.rfind('.');
    std::string_view base = part.substr(0, dot);
    std::string_view extension = dot == std::string_view::npos ? "" : part.substr(dot + 1);
    auto tilde = base.rfind('~');
    if (tilde == std::string_view::npos || tilde == 0 || tilde + 1 == base.size() ||
        base.size() > 8 || extension.size() > 3)
        return false;
    return std::ranges::all_of(base.substr(tilde + 1), [](char c) { return c >= '0' && c <= '9'; });
}

// A character Windows cannot store in a file name: "< > : \" | ? *", control characters (and
// DEL). A colon names an alternate data stream or a device there.
std::optional<char> forbidden_character(std::string_view part) {
    for (char c : part) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F ||
            std::string_view("<>:\"|?*").find(c) != std::string_view::npos)
            return c;
    }
    return std::nullopt;
}

// Names that Windows would read as another name, a device or a stream.
bool is_windows_alias(std::string_view part) {
    return part.back() == '.' || part.back() == ' ' || is_reserved_device_name(part) ||
           is_short_name_alias(part);
}

// The checks of relative_path_inside on `text`: each name it keeps goes to `keep`, each ".." to
// `climb`, which says whether there was a name to climb out of.
template <class Keep, class Climb>
Result<> walk_relative_path(std::string_view text, Keep&& keep, Climb&& climb) {
    const std::string_view original = text;
    if (text.empty())
        return fail("empty path");
    if (text.front() == '/' || text.front() == '\\')
        return fail("{} is absolute", text);
    if (text.size() >= 2 && text[1] == ':')
        return fail("{} starts with a drive", text);
    while (!text.empty()) {
        auto separator = text.find_first_of("/\\");
        std::string_view part = text.substr(0, separator);
        text =
            separator == std::string_view::npos ? std::string_view{} : text.substr(separator + 1);
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (!climb())
                return fail("{} leads outside its folder", original);
            continue;
        }
        if (auto forbidden = forbidden_character(part))
            return fail("{} holds a name with a character Windows cannot store in a file name "
                        "({})",
                        escape_control_characters(original),
                        escape_control_characters(std::string_view(&*forbidden, 1)));
        if (is_windows_alias(part))
            return fail("{} holds a name that Windows reads as another file or a device", original);
        keep(part);
    }
    return {};
}

} // namespace

Result<std::filesystem::path> relative_path_inside(std::string_view text) {
    std::vector<std::string_view> parts;
    QV_TRY(walk_relative_path(
        text, [&](std::string_view part) { parts.push_back(part); },
        [&] {
            if (parts.empty())
                return false;
            parts.pop_back();
            return true;
        }));
    if (parts.empty())
        return fail("{} names no file", text);
    // Joined as text and converted once: a path grown by component is many times slower, and
    // the checks of a large client take this for every file.
    std::string joined;
    for (std::string_view part : parts) {
        if (!joined.empty())
            joined += static_cast<char>(std::filesystem::path::preferred_separator);
        joined += part;
    }
    return path_from_utf8(joined);
}

bool is_relative_path_inside(std::string_view text) {
    std::size_t depth = 0;
    auto walked = walk_relative_path(
        text, [&](std::string_view) { ++depth; },
        [&] {
            if (depth == 0)
                return false;
            --depth;
            return true;
        });
    return walked && depth > 0;
}

std::optional<std::string> extended_length_path(std::string_view path) {
    if (path.starts_with("\\\\?\\") || path.starts_with("\\\\.\\"))
        return std::string(path);
    auto is_separator = [](char c) { return c == '/' || c == '\\'; };
    std::string prefix;
    std::string_view rest;
    bool drive = path.size() >= 3 &&
                 ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                 path[1] == ':' && is_separator(path[2]);
    if (drive) {
        prefix.assign("\\\\?\\").append(path.substr(0, 2));
        rest = path.substr(3);
    } else if (path.size() > 2 && is_separator(path[0]) && is_separator(path[1]) &&
               !is_separator(path[2])) {
        prefix = "\\\\?\\UNC";
        rest = path.substr(2);
    } else {
        return std::nullopt;
    }
    std::vector<std::string_view> parts;
    std::size_t kept = drive ? 0 : 2; // a UNC path's server and share stay
    while (!rest.empty()) {
        std::size_t end = 0;
        while (end < rest.size() && !is_separator(rest[end]))
            ++end;
        std::string_view part = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (parts.size() > kept)
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string extended = prefix;
    for (std::string_view part : parts)
        extended.append(1, '\\').append(part);
    if (drive && parts.empty())
        extended += "\\";
    return extended;
}

std::string without_extended_length_prefix(std::string_view path) {
    if (path.starts_with("\\\\?\\UNC\\"))
        return std::string("\\\\").append(path.substr(8));
    if (path.starts_with("\\\\?\\") && path.size() >= 6 && path[5] == ':')
        return std::string(path.substr(4));
    return std::string(path);
}

} // namespace qv
