/*
 * Chooses the console step from the join's outcome alone; the error code counts only when joining
 * failed.
 */
#include "platform/console.hpp"

namespace qv::platform {

ConsoleStep console_step(bool joined_parent, std::uint32_t join_error) {
    constexpr std::uint32_t k_access_denied = 5; // ERROR_ACCESS_DENIED
    if (joined_parent)
        return ConsoleStep::UseParents;
    return join_error == k_access_denied ? ConsoleStep::KeepOwn : ConsoleStep::OpenNew;
}

} // namespace qv::platform
