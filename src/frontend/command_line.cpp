#include "frontend/command_line.hpp"

#include "base/hex.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace qv::frontend {

bool has_switch(std::span<const std::string> arguments, std::string_view name) {
    return std::ranges::any_of(arguments, [name](const std::string& argument) {
        return argument.size() == name.size() && equals_ignore_ascii_case(argument, name);
    });
}

CommandLineAction command_line_action(std::span<const std::string> arguments) {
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
        "Usage: quorvane-patcher [/tui] [/log] [/repair]\n"
        "  /tui        terminal mode: progress in this console instead of the window\n"
        "  /log        keep a log of the run in patcher.log beside the patcher\n"
        "  /repair     check every file of the game afresh and repair what differs\n"
        "  --version   print the version and exit\n"
        "  --help, /?  print this text and exit\n",
        version);
}

} // namespace qv::frontend
