// quorvane-tool: the operator's command line. Exit status 0 on success, 1 when the operation
// fails ("Error: ..." on standard error), 2 on a usage error.
#include "base/log.hpp"
#include "base/text.hpp"
#include "commands.hpp"
#include "platform/console.hpp"
#include "platform/process.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <vector>

namespace {

void init_logger(const std::string& default_filter) {
    qv::log::init({
        .filter_spec = qv::platform::environment_variable("QUORVANE_LOG").value_or(default_filter),
        .style = qv::platform::environment_variable("QUORVANE_LOG_STYLE"),
        .stderr_is_terminal = qv::platform::stderr_is_terminal(),
    });
}

// The first word that should name a command and names none, with the commands it could have
// named: CLI11 alone would only say that a subcommand is required.
std::optional<std::string> unknown_command(CLI::App& app, const std::vector<std::string>& words) {
    CLI::App* current = &app;
    std::string chosen;
    for (const std::string& word : words) {
        if (word.starts_with('-') || current->get_require_subcommand_min() == 0)
            return std::nullopt;
        auto all = current->get_subcommands([](CLI::App*) { return true; });
        auto match =
            std::ranges::find_if(all, [&](CLI::App* sub) { return sub->check_name(word); });
        if (match == all.end()) {
            std::string names;
            for (CLI::App* sub : all)
                names += "\n  " + sub->get_name();
            return fmt::format(
                "quorvane-tool: unknown command '{}{}'\nCommands{}:{}", chosen, word,
                chosen.empty() ? "" : " of '" + chosen.substr(0, chosen.size() - 1) + "'", names);
        }
        current = *match;
        chosen += word + " ";
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app("Quorvane Patcher operator tool: GRF archives, patches, hashes and manifests",
                 "quorvane-tool");
    app.require_subcommand(1);
    app.allow_windows_style_options(false); // "/path" is a path, never an option

    qv::tool::Command command;
    qv::tool::register_grf_commands(app, command);
    qv::tool::register_hash_commands(app, command);
    qv::tool::register_manifest_commands(app, command);
    qv::tool::register_release_command(app, command);
#if QUORVANE_TOOL_HAS_SERVE
    qv::tool::register_serve_command(app, command);
#endif

    // The arguments as UTF-8 (on Windows from the UTF-16 command line: the ANSI code page would
    // turn names outside it into "?"). CLI11 takes them last first, without the program's name.
    std::vector<std::string> arguments = qv::platform::command_line_arguments(argc, argv);
    if (!arguments.empty())
        arguments.erase(arguments.begin());
    if (auto unknown = unknown_command(app, arguments)) {
        std::fprintf(stderr, "%s\n", unknown->c_str());
        return 2;
    }
    std::ranges::reverse(arguments);
    try {
        app.parse(arguments);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::ParseError& error) {
        app.exit(error);
        return 2;
    }
    init_logger(command.default_log_filter);
    auto result = command.run();
    if (!result) {
        // Errors quote names from folders, archives and servers: nothing in them reaches the
        // terminal as a control sequence.
        std::fprintf(stderr, "Error: %s\n",
                     qv::escape_control_characters(result.error().message(), true).c_str());
        return 1;
    }
    return 0;
}
