#pragma once

#include "base/error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// A relative path given as UTF-8 text with "/" or "\" separators (manifest paths, archive names),
// as a path that stays inside the folder it is joined to. Refused: empty text, absolute paths,
// drive letters ("C:"), UNC and other rooted forms, and ".." components that climb above the
// start, names with a character Windows cannot store in a file name ("< > : \" | ? *", control
// characters), and names that Windows reads as something else: a trailing dot or blank, a reserved
// device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without extension) and 8.3 short-name
// aliases (PROGRA~1). Refused on every platform, so that a manifest means the same everywhere.
// "a/../b" is accepted as "b"; "." and empty components are dropped.
Result<std::filesystem::path> relative_path_inside(std::string_view text);
// Whether relative_path_inside takes `text`, found without making the path.
bool is_relative_path_inside(std::string_view text);

// A full Windows path (C:\Games\x or \\server\share\x, with "/" or "\" separators) in the
// extended-length form that Windows takes beyond 260 characters (\\?\C:\Games\x,
// \\?\UNC\server\share\x): backslashes only, "." and ".." resolved, as that form resolves
// nothing itself. nullopt for a relative or drive-relative path; a path in that form already, or
// in the device form (\\.\), comes back as it is.
std::optional<std::string> extended_length_path(std::string_view path);

// The usual form of a path in the extended-length form (\\?\C:\x gives C:\x), for what takes
// no such form (a process's working directory); any other path as it is.
std::string without_extended_length_prefix(std::string_view path);

} // namespace qv
