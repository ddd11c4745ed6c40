// Runs the HTTP client tests' loopback servers for the Windows tests under Wine: writes their
// description (the text QV_HTTP_SCENARIOS expects) to the file named by the argument, then
// serves until SIGTERM or SIGINT.
#include "support/http_scenario_servers.hpp"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: http_scenario_server DESCRIPTION_FILE\n");
        return 2;
    }
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr); // before the server threads start

    qv::test::HttpScenarioServers servers;
    std::filesystem::path target = argv[1];
    std::filesystem::path partial = target.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::binary);
        out << qv::test::describe(servers.scenarios());
        if (!out.flush()) {
            std::fprintf(stderr, "cannot write %s\n", partial.c_str());
            return 1;
        }
    }
    std::filesystem::rename(partial, target); // the reader never sees half a description
    int signal = 0;
    sigwait(&stop_signals, &signal);
    return 0;
}
