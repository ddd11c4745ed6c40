/*
 * Runs a shell command to its end and returns its output and exit status.
 */
#include "support/command.hpp"

#include <cstdio>
#include <sys/wait.h>

namespace qv::test {

CommandResult run_command(const std::string& command) {
    CommandResult result;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buffer[4096];
    // The pipe is drained before pclose closes it, or a command still writing could die of
    // SIGPIPE.
    while (std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe))
        result.output.append(buffer, count);
    int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace qv::test
