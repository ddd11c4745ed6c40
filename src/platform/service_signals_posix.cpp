/*
 * Names SIGHUP as the signal that asks for a reload.
 */
#include "platform/service_signals.hpp"

#include <csignal>

namespace qv::platform {

std::optional<int> reload_signal() {
    return SIGHUP;
}

} // namespace qv::platform
