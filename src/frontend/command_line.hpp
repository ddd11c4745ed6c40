#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::frontend {

inline constexpr std::string_view k_tui_switch = "/tui";
inline constexpr std::string_view k_log_switch = "/log";
inline constexpr std::string_view k_repair_switch = "/repair";
inline constexpr std::string_view k_limit_switch = "/limit:";

// What the patcher does with its arguments before it starts: patch and play, or only print.
enum class CommandLineAction { Run, PrintUsage, PrintVersion };

// "--help", "-h" or "/?" anywhere: the usage; else "--version" or "/version": the version.
CommandLineAction command_line_action(std::span<const std::string> arguments);

// The usage text, ending with a newline.
std::string usage_text(std::string_view version);

// Whether any argument (the program's own path included) is `name`, ASCII letters compared
// without regard to case: "/TUI" matches "/tui"; "-tui", "/tui:" and "/tuix" do not.
bool has_switch(std::span<const std::string> arguments, std::string_view name);

// What follows `prefix` ("/limit:") in the last argument that starts with it, ASCII letters of the
// prefix compared without regard to case; nothing when no argument does.
std::optional<std::string> switch_value(std::span<const std::string> arguments,
                                        std::string_view prefix);

} // namespace qv::frontend
