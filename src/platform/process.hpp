#pragma once

#include "base/error.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

// The program's command-line arguments as UTF-8, the program's own path first.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// The full path of the running executable.
Result<std::filesystem::path> current_executable_path();

// The value of an environment variable as UTF-8, or nullopt when it is not set.
std::optional<std::string> environment_variable(const char* name);

// Starts `program` with `arguments` in `working_directory` and returns without waiting for it.
// No shell is involved: each argument reaches the program as it is.
Result<> start_detached_process(const std::filesystem::path& program,
                                std::span<const std::string> arguments,
                                const std::filesystem::path& working_directory);

// Runs Windows PowerShell with `arguments` in the patcher's own working directory, without a
// window of its own, and waits up to `limit` for it to end: its exit status, or nullopt when it
// is still running then (it is left to run). It is started by its full path in the system
// directory: a program search looks in the application's own folder first, where anyone who can
// write to the game folder could put a powershell.exe of their own. Fails where there is no
// Windows PowerShell.
Result<std::optional<std::uint32_t>> run_windows_powershell(std::span<const std::string> arguments,
                                                            std::chrono::milliseconds limit);

// The processors this process may run on (its affinity, which a container or `taskset` narrows),
// at least 1: the number of threads worth running side by side.
std::size_t usable_processors();

// Opens `url` in the user's default web browser.
Result<> open_url(std::string_view url);

} // namespace qv::platform
