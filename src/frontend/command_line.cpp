#include "frontend/command_line.hpp"

#include "base/hex.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace qv::frontend {

// Matches whole arguments without regard to ASCII case: "--HELP" counts as "--help", "--helpme"
// does not.
bool has_switch(std::span<const std::string> arguments, std::string_view name) {
    return std::ranges::any_of(arguments, [name](const std::string& argument) {
        return argument.size() == name.size() && equals_ignore_ascii_case(argument, name);
    });
}

std::optional<std::string> switch_value(std::span<const std::string> arguments,
                                        std::string_view prefix) {
    std::optional<std::string> value;
    for (const std::string& argument : arguments) {
        if (argument.size() >= prefix.size() &&
            equals_ignore_ascii_case(std::string_view(argument).substr(0, prefix.size()), prefix))
            value = argument.substr(prefix.size());
    }
    return value;
}

CommandLineAction command_line_action(std::span<const std::string> arguments) {
    // Help is tested first, so it wins when a version switch is given as well. Other arguments,
    // known or not, do not change the action and lead to Run.
    if (has_switch(arguments, "--help") || has_switch(arguments, "-h") ||
        has_switch(arguments, "/?"))
        return CommandLineAction::PrintUsage;
    if (has_switch(arguments, "--version") || has_switch(arguments, "/version"))
        return CommandLineAction::PrintVersion;
    return CommandLineAction::Run;
}

std::string usage_text(std::string_view version) {
    return fmt::format(
        "Quorvane Patcher {}\n"
        "Updates the game in this folder, proves the installation to the authentication\n"
        "service, writes its keys into the game and starts it.\n\n"
        "Usage: quorvane-patcher [/tui] [/log] [/repair] [/limit:RATE]\n"
        "  /tui        terminal mode: progress in this console instead of the window\n"
        "  /log        keep a log of the run in patcher.log beside the patcher\n"
        "  /repair     check every file of the game afresh and repair what differs\n"
        "  /limit:RATE cap the download rate (/limit:2MB, /limit:500KB; at least 64KB),\n"
        "              remembered for the next runs; /limit:off takes the cap away\n"
        "  --version   print the version and exit\n"
        "  --help, /?  print this text and exit\n",
        version);
}

} // namespace qv::frontend
