/*
 * Sets SO_EXCLUSIVEADDRUSE, which must precede the bind; Winsock's setsockopt takes the BOOL
 * through a char pointer.
 */
#include "platform/listen_socket.hpp"

#include <winsock2.h>

namespace qv::platform {

void hold_port_exclusively(std::uintptr_t socket) {
    BOOL yes = TRUE;
    ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&yes), sizeof yes);
}

} // namespace qv::platform
