#pragma once

#include "base/error.hpp"

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

namespace qv::tool {

// The command line chose this: main sets up logging, then runs it.
struct Command {
    std::function<Result<>()> run;
    // Logger filter when QUORVANE_LOG is not set; --verbose makes it "info" (the detailed
    // account of what a command does) where it is quieter.
    std::string default_log_filter = "warn";
    bool verbose = false;
};

// --key, one PEM private key each time it is given: the manifest is signed with each.
inline CLI::Option* add_key_option(CLI::App* command, std::vector<std::string>& keys,
                                   const std::string& help) {
    return command->add_option("--key", keys, help)->allow_extra_args(false);
}

void register_grf_commands(CLI::App& app, Command& command);
void register_hash_commands(CLI::App& app, Command& command);
void register_manifest_commands(CLI::App& app, Command& command);
// keygen, sign and verify, under "manifest".
void register_signing_commands(CLI::App& manifest, Command& command);
void register_release_command(CLI::App& app, Command& command);
void register_serve_command(CLI::App& app, Command& command);
// client verify and site prune.
void register_client_commands(CLI::App& app, Command& command);

} // namespace qv::tool
