#pragma once

#include <string>

namespace qv::test {

struct CommandResult {
    int status = -1; // the exit status, -1 when the command did not exit normally
    std::string output;
};

// Runs `command` through the shell and collects its standard output.
CommandResult run_command(const std::string& command);

} // namespace qv::test
