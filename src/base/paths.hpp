#pragma once

#include "base/error.hpp"

#include <filesystem>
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

} // namespace qv
