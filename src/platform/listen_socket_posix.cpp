/*
 * Sets SO_REUSEADDR on the given socket; it only helps when set before the bind.
 */
#include "platform/listen_socket.hpp"

#include <sys/socket.h>

namespace qv::platform {

void hold_port_exclusively(std::uintptr_t socket) {
    int yes = 1;
    ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

} // namespace qv::platform
