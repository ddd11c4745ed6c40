#pragma once

#include <filesystem>

namespace qv::platform {

// On Windows, the paths of files in a folder deep enough for them to pass 260 characters work
// only in the extended-length form (without the system-wide opt-in that the manifest's
// longPathAware needs as well). `folder` (a full path) in the form in which every path joined to
// it works: that form once the folder is longer than 120 characters, which leaves the names
// inside it 140. Shorter folders, and every folder elsewhere, as they are.
std::filesystem::path folder_for_long_paths(const std::filesystem::path& folder);

// `path` as the system's file functions take it: on Windows a full path that nears 260
// characters (or passes them) in the extended-length form, so that a file deep below a shallow
// game folder is reached without the system-wide long-path opt-in; any other path as it is.
std::filesystem::path long_path_form(const std::filesystem::path& path);

// `path` as a process's working directory takes it: without the extended-length prefix.
std::filesystem::path usual_path_form(const std::filesystem::path& path);

} // namespace qv::platform
