// quorvane-tool: the operator's command line. Exit status 0 on success, 1 when the operation
// fails ("Error: ..." on standard error), 2 on a usage error.
#include "base/log.hpp"
#include "base/text.hpp"
#include "commands.hpp"
#include "config/build_settings.hpp"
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

// The name among `names` nearest to `word`, if it is near enough to be what was meant.
std::optional<std::string> nearest(std::string_view word, const std::vector<std::string>& names) {
    std::optional<std::string> best;
    std::size_t best_distance = std::max<std::size_t>(2, word.size() / 3) + 1;
    for (const std::string& name : names) {
        std::size_t distance = qv::edit_distance(word, name);
        if (distance < best_distance) {
            best_distance = distance;
            best = name;
        }
    }
    return best;
}

std::string did_you_mean(std::string_view word, const std::vector<std::string>& names) {
    auto near = nearest(word, names);
    return near ? fmt::format(" (did you mean {}?)", *near) : std::string();
}

std::vector<CLI::App*> subcommands_of(CLI::App* app) {
    return app->get_subcommands([](CLI::App*) { return true; });
}

std::vector<std::string> option_names_of(CLI::App* app) {
    std::vector<std::string> names;
    for (const CLI::Option* option : app->get_options()) {
        for (const std::string& name : option->get_lnames())
            names.push_back("--" + name);
    }
    return names;
}

// Whether `name` is an option of `app` or of a command it falls through to.
bool knows_option(const CLI::App* app, const std::string& name) {
    for (; app != nullptr; app = app->get_parent()) {
        if (app->get_option_no_throw(name) != nullptr)
            return true;
    }
    return false;
}

// The first word that names neither a command nor an option of the command it follows, told
// with the nearest name there is. CLI11 alone would say that a subcommand is required, or that a
// required option is missing when it was only misspelt.
std::optional<std::string> unknown_word(CLI::App& app, const std::vector<std::string>& words) {
    CLI::App* current = &app;
    std::string chosen = "quorvane-tool";
    for (const std::string& word : words) {
        if (word == "--")
            return std::nullopt;
        if (word.starts_with('-') && word.size() > 1 && !(word[1] >= '0' && word[1] <= '9')) {
            std::string name = word.substr(0, word.find('='));
            if (knows_option(current, name))
                continue;
            return fmt::format("{}: unknown option '{}'{}; see {} --help", chosen, name,
                               did_you_mean(name, option_names_of(current)), chosen);
        }
        if (current->get_require_subcommand_min() == 0)
            continue; // a value or a positional argument
        auto all = subcommands_of(current);
        auto match =
            std::ranges::find_if(all, [&](CLI::App* sub) { return sub->check_name(word); });
        if (match == all.end()) {
            std::vector<std::string> names;
            std::string listed;
            for (CLI::App* sub : all) {
                names.push_back(sub->get_name());
                listed += "\n  " + sub->get_name();
            }
            return fmt::format("{}: unknown command '{}'{}\nCommands:{}", chosen, word,
                               did_you_mean(word, names), listed);
        }
        current = *match;
        chosen += " " + word;
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app("Quorvane Patcher operator tool: GRF archives, patches, hashes and manifests",
                 "quorvane-tool");
    app.require_subcommand(1);
    app.allow_windows_style_options(false); // "/path" is a path, never an option
    app.set_version_flag("--version",
                         fmt::format("quorvane-tool {}", qv::config::built_in::k_version));

    qv::tool::Command command;
    // Given before or after the command's name.
    app.add_flag("-v,--verbose", command.verbose,
                 "Also print the detailed log of what the command does");
    app.fallthrough();
    qv::tool::register_grf_commands(app, command);
    qv::tool::register_hash_commands(app, command);
    qv::tool::register_manifest_commands(app, command);
    qv::tool::register_release_command(app, command);
    qv::tool::register_client_commands(app, command);
#if QUORVANE_TOOL_HAS_SERVE
    qv::tool::register_serve_command(app, command);
#endif

    // The arguments as UTF-8 (on Windows from the UTF-16 command line: the ANSI code page would
    // turn names outside it into "?"). CLI11 takes them last first, without the program's name.
    std::vector<std::string> arguments = qv::platform::command_line_arguments(argc, argv);
    if (!arguments.empty())
        arguments.erase(arguments.begin());
    if (auto unknown = unknown_word(app, arguments)) {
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
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        app.exit(error);
        return 2;
    }
    bool quieter_than_info =
        command.default_log_filter == "warn" || command.default_log_filter == "error";
    init_logger(command.verbose && quieter_than_info ? "info" : command.default_log_filter);
    auto result = command.run();
    if (!result) {
        // Errors quote names from folders, archives and servers: nothing in them reaches the
        // terminal as a control sequence. Their causes say why ("Failed to open GRF: x.grf:
        // caused by: No such file or directory").
        std::fprintf(
            stderr, "Error: %s\n",
            qv::escape_control_characters(qv::describe_chain(result.error()), true).c_str());
        return 1;
    }
    return 0;
}
