#pragma once

#include <filesystem>

namespace qv::platform {

// Whether `folder` is one that belongs to the system or is the root of a user's own files: the
// root of a drive or of the file system, the system's folders (Windows: Windows, System32,
// the Program Files folders themselves; POSIX: /usr, /bin, /etc and the like), a user's profile
// folder and its Desktop, Documents and Downloads. A game client is never installed into one.
bool is_system_or_profile_folder(const std::filesystem::path& folder);

} // namespace qv::platform
