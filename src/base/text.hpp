#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qv {

// A path as UTF-8 text without quotes, the form every message uses.
std::string path_text(const std::filesystem::path& path);

// A path from UTF-8 text (on Windows the text is not taken as the ANSI code page).
std::filesystem::path path_from_utf8(std::string_view text);

} // namespace qv
