#pragma once

#include <string_view>

namespace qv::platform {

// Shows `text` to the user with an information icon and an OK button, and returns when it is
// dismissed. Where there is no desktop dialog it is printed to standard error.
void show_information(std::string_view caption, std::string_view text);

} // namespace qv::platform
