#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace qv::tool {

// The file a GET's decoded path names in the served folder `root` (canonical), if it lies inside
// it (symbolic links leading out are refused) and is meant to be published: hidden files (a
// release's scratch folder, editors' backups, .git), private keys by name or by content and
// service configs never are; refusing one is said on stderr.
std::optional<std::filesystem::path> published_file(const std::filesystem::path& root,
                                                    std::string_view request_path);

// The Cache-Control of a published file: a name that carries its content's hash (as `release`
// publishes patches: "<stem>.<16 hex digits>[.<extension>]") never changes and may be cached for
// a year; anything else, the manifest and its signature first, is checked with us on every use.
std::string_view cache_control_for(std::string_view file_name);

} // namespace qv::tool
