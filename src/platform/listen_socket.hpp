#pragma once

#include <cstdint>

namespace qv::platform {

// Makes a socket about to listen hold its port alone: a second server on a port already in use
// fails to bind instead of sharing it (POSIX: SO_REUSEADDR only, so a restart need not wait for
// old connections to time out, never SO_REUSEPORT; Windows: SO_EXCLUSIVEADDRUSE).
// `socket` is the system's socket handle (a descriptor, or a SOCKET on Windows).
void hold_port_exclusively(std::uintptr_t socket);

} // namespace qv::platform
