#pragma once

#include <span>
#include <string>
#include <string_view>

namespace qv::frontend {

inline constexpr std::string_view k_tui_switch = "/tui";
inline constexpr std::string_view k_log_switch = "/log";

// Whether any argument (the program's own path included) is `name`, ASCII letters compared
// without regard to case: "/TUI" matches "/tui"; "-tui", "/tui:" and "/tuix" do not.
bool has_switch(std::span<const std::string> arguments, std::string_view name);

} // namespace qv::frontend
