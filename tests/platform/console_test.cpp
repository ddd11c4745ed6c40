#include "platform/console.hpp"

#include <gtest/gtest.h>

namespace qv::platform {
namespace {

// Typed in cmd or PowerShell, the switches answer in that console; started from Explorer or a
// shortcut, in a console of their own; with a console already, in that one.
TEST(ConsoleStep, JoinsTheParentsConsoleAndOpensOneOnlyWithoutIt) {
    struct Case {
        bool joined;
        std::uint32_t error;
        ConsoleStep step;
    };
    const Case cases[] = {
        {true, 0, ConsoleStep::UseParents},
        {false, 5, ConsoleStep::KeepOwn},  // ERROR_ACCESS_DENIED: attached already
        {false, 6, ConsoleStep::OpenNew},  // ERROR_INVALID_HANDLE: the parent has none
        {false, 87, ConsoleStep::OpenNew}, // ERROR_INVALID_PARAMETER: no parent process
        {false, 31, ConsoleStep::OpenNew}, // ERROR_GEN_FAILURE
    };
    for (const Case& c : cases)
        EXPECT_EQ(console_step(c.joined, c.error), c.step) << c.joined << " " << c.error;
}

} // namespace
} // namespace qv::platform
