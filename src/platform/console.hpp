#pragma once

namespace qv::platform {

// Gives the process a console for its standard streams, writing UTF-8. Where the process
// already has one (always on POSIX), that one is kept.
void create_console();

bool stderr_is_terminal();
bool stdout_is_terminal();

} // namespace qv::platform
