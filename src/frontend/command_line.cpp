#include "frontend/command_line.hpp"

#include "base/hex.hpp"

#include <algorithm>

namespace qv::frontend {

bool has_switch(std::span<const std::string> arguments, std::string_view name) {
    return std::ranges::any_of(arguments, [name](const std::string& argument) {
        return argument.size() == name.size() && equals_ignore_ascii_case(argument, name);
    });
}

} // namespace qv::frontend
