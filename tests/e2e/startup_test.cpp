// Runs the built patcher as a player would and checks what start-up does.
#include "config/build_settings.hpp"
#include "platform/single_instance.hpp"
#include "support/command.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

qv::test::CommandResult run_patcher(const std::string& arguments) {
    // Merges stderr into stdout so one string holds all the output, and feeds /dev/null so that a
    // prompt cannot block the test.
    return qv::test::run_command(std::string(QV_PATCHER_BINARY) + " " + arguments +
                                 " 2>&1 </dev/null");
}

TEST(Startup, SecondInstanceIsToldAndExitsWithZero) {
    // The name the build gives the lock (from the product name unless set).
    auto first = qv::platform::SingleInstanceGuard::acquire(qv::config::built_in::k_instance_name);
    ASSERT_TRUE(first) << "another patcher is running on this machine";
    for (const char* arguments : {"", "/tui", "/TUI /log"}) {
        auto run = run_patcher(arguments);
        EXPECT_EQ(run.status, 0) << arguments;
        EXPECT_EQ(run.output, "The patcher is already running.\n") << arguments;
    }
}

} // namespace
