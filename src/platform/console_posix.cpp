/*
 * Asks isatty about the standard descriptors; create_console is empty, as POSIX needs no console
 * made.
 */
#include "platform/console.hpp"

#include <unistd.h>

namespace qv::platform {

void create_console() {
}

bool stderr_is_terminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

bool stdout_is_terminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

} // namespace qv::platform
