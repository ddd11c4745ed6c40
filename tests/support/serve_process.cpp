/*
 * Runs the tool as a child process for as long as the object lives. The constructor spawns it,
 * then polls a port file until the child has written its port there; the destructor ends the child
 * and reaps it.
 */
#include "support/serve_process.hpp"

#include "support/temp_dir.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace qv::test {

ServeProcess::ServeProcess(const std::filesystem::path& tool, const std::filesystem::path& folder,
                           const std::filesystem::path& config, int port) {
    std::filesystem::path port_file = config;
    port_file += ".port";
    // A file left by an earlier run with the same config would be taken for this child's port.
    std::filesystem::remove(port_file);
    std::vector<std::string> args = {tool.string(),      "serve",         folder.string(),
                                     "--config",         config.string(), "--port-file",
                                     port_file.string(), "--port",        std::to_string(port)};
    // These pointers lead into the strings of args, which must stay alive and unchanged until the
    // spawn.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The port file is written whole once the server listens.
    for (int i = 0; i < 400 && m_port == 0; ++i) {
        // 400 waits of 25 ms give the child about 10 s; after that m_port stays 0.
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        std::error_code code;
        // On an error file_size returns the largest value, which is above 0, so the code must be
        // checked as well.
        if (std::filesystem::file_size(port_file, code) > 0 && !code)
            m_port = std::stoi(read_text(port_file));
    }
}

ServeProcess::~ServeProcess() {
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
}

} // namespace qv::test
