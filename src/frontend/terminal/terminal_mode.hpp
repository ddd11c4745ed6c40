#pragma once

namespace qv::frontend {

// The text front end: runs the update sequence once in a console, printing each new status line,
// then starts the game. Returns after a successful launch; on failure it reports the error, waits
// for Enter and ends the process with status 1.
void run_terminal_mode(bool log_to_file);

} // namespace qv::frontend
