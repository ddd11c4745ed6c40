#pragma once

#include <cstdint>

namespace qv::platform {

// Gives the process a console for its standard streams, writing UTF-8: the console it has
// (always on POSIX), else the console of the program that started it (the command prompt the
// user typed the command in), else a new one.
void create_console();

bool stderr_is_terminal();
bool stdout_is_terminal();

// What a program of the window subsystem does for a console, after trying to join its parent's
// (AttachConsole): keep the console it has (the attempt was refused with ERROR_ACCESS_DENIED),
// use the parent's (joined), or open one (the parent has none: started from Explorer or a
// shortcut).
enum class ConsoleStep { KeepOwn, UseParents, OpenNew };
ConsoleStep console_step(bool joined_parent, std::uint32_t join_error);

} // namespace qv::platform
