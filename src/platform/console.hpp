#pragma once

namespace qv::platform {

// Gives the process a console for its standard streams, writing UTF-8: the console it has
// (always on POSIX), else the console of the program that started it (the command prompt the
// user typed the command in), else a new one.
void create_console();

bool stderr_is_terminal();

} // namespace qv::platform
