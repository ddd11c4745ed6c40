#pragma once

#include <optional>

namespace qv::platform {

// The signal that asks a running service to read its files again: SIGHUP on POSIX. Windows has
// none (a service there notices changed files by itself).
std::optional<int> reload_signal();

} // namespace qv::platform
