// Runs the built patcher as a player would and checks what start-up does.
#include "platform/single_instance.hpp"

#include <array>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>

namespace {

struct PatcherRun {
    int status = -1;
    std::string output; // standard output and standard error together
};

PatcherRun run_patcher(const std::string& arguments) {
    std::string command = std::string(QV_PATCHER_BINARY) + " " + arguments + " 2>&1 </dev/null";
    PatcherRun run;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return run;
    std::array<char, 4096> buffer{};
    while (std::size_t count = std::fread(buffer.data(), 1, buffer.size(), pipe))
        run.output.append(buffer.data(), count);
    int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(Startup, SecondInstanceIsToldAndExitsWithZero) {
    auto first = qv::platform::SingleInstanceGuard::acquire("QuorvanePatcher");
    ASSERT_TRUE(first) << "another patcher is running on this machine";
    for (const char* arguments : {"", "/tui", "/TUI /log"}) {
        PatcherRun run = run_patcher(arguments);
        EXPECT_EQ(run.status, 0) << arguments;
        EXPECT_EQ(run.output, "The patcher is already running.\n") << arguments;
    }
}

} // namespace
