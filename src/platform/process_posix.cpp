#include "platform/files.hpp"
#include "platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <spawn.h>
#include <thread>
#include <vector>

extern char** environ;

namespace qv::platform {

namespace {
// 0, or the error number of a start that failed.
int spawn_status(const std::string& program, std::span<const std::string> arguments,
                 const std::filesystem::path* working_directory, bool search_path) {
    // argv needs writable, null-terminated strings, so the arguments are copied. The pointers
    // taken below hold only while this vector stays unchanged.
    std::vector<std::string> owned{program};
    owned.insert(owned.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : owned)
        argv.push_back(argument.data());
    // The null pointer marks the end of argv for the new program.
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // A session of its own, so the child outlives the terminal the patcher ran in.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    // With a null or empty directory the child inherits the patcher's current one.
    if (working_directory != nullptr && !working_directory->empty())
        posix_spawn_file_actions_addchdir_np(&actions, working_directory->c_str());

    pid_t pid = 0;
    // posix_spawn returns the error number itself instead of setting errno, so rc survives the two
    // destroy calls.
    int rc = search_path
                 ? posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ)
                 : posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return rc;
}

Result<> spawn(const std::string& program, std::span<const std::string> arguments,
               const std::filesystem::path* working_directory, bool search_path) {
    if (int rc = spawn_status(program, arguments, working_directory, search_path); rc != 0)
        return std::unexpected(system_error({rc, std::generic_category()}));
    return {};
}
} // namespace

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

Result<std::filesystem::path> current_executable_path() {
    std::error_code code;
    auto path = std::filesystem::read_symlink("/proc/self/exe", code);
    if (code)
        return std::unexpected(system_error(code));
    return path;
}

std::optional<std::string> environment_variable(const char* name) {
    const char* value = std::getenv(name);
    // A variable that is set but empty gives an empty string, not nullopt.
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

Result<> start_detached_process(const std::filesystem::path& program,
                                std::span<const std::string> arguments,
                                const std::filesystem::path& working_directory) {
    return spawn(program.string(), arguments, &working_directory, false);
}

Result<std::optional<std::uint32_t>> run_windows_powershell(std::span<const std::string>,
                                                            std::chrono::milliseconds) {
    return fail("Windows PowerShell exists only on Windows");
}

Result<> open_url(std::string_view url) {
    std::string argument(url);
    int rc = spawn_status("xdg-open", std::span(&argument, 1), nullptr, true);
    // The PATH search found no such program; this gets a message telling the user what to install.
    if (rc == ENOENT)
        return fail("xdg-open, which opens web pages in the default browser, is not installed "
                    "(package xdg-utils)");
    if (rc != 0)
        return std::unexpected(system_error({rc, std::generic_category()}));
    return {};
}

std::size_t usable_processors() {
#ifdef __linux__
    cpu_set_t set;
    // Pid 0 means the caller. Under a mask of processors 0 and 1 the count is 2, however many the
    // machine has.
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        return std::max(1, CPU_COUNT(&set));
#endif
    // hardware_concurrency may return 0 when the number is unknown, hence the floor of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace qv::platform
