/*
 * Returns nullopt, so a caller has no reload signal to handle.
 */
#include "platform/service_signals.hpp"

namespace qv::platform {

std::optional<int> reload_signal() {
    return std::nullopt;
}

} // namespace qv::platform
