#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/unique_handle.hpp"
#include "platform/win32_text.hpp"

#include <algorithm>
#include <bit>
#include <shellapi.h>
#include <thread>
#include <vector>
#include <windows.h>

namespace qv::platform {

namespace {
struct ProcessTraits {
    using Handle = HANDLE;
    static Handle invalid() { return nullptr; }
    static void close(Handle handle) { ::CloseHandle(handle); }
};

// Quotes one argument so that the program's command-line parser (CommandLineToArgvW rules)
// sees it unchanged: backslashes before a quote are doubled, quotes are escaped.
void append_quoted(std::wstring& command_line, const std::wstring& argument) {
    // Only the first piece goes without a leading space. Even an empty argument is written as a
    // pair of quotes, so the string is never empty after the first call.
    if (!command_line.empty())
        command_line += L' ';
    // An empty argument must take the quoted path, as written bare it would vanish from the
    // child's list.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        command_line += argument;
        return;
    }
    command_line += L'"';
    // Length of the run of backslashes read but not yet written: how many to write depends on the
    // character after them.
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Before a quote, n backslashes become 2n + 1: the pairs read back as n, and the odd one
        // escapes the quote. One backslash and a quote thus come out as three backslashes and a
        // quote. Before any other character backslashes are literal and keep their number.
        if (c == L'"')
            command_line.append(backslashes * 2 + 1, L'\\');
        else
            command_line.append(backslashes, L'\\');
        backslashes = 0;
        command_line += c;
    }
    // A run at the end stands before the closing quote, so it is doubled; a single backslash there
    // would escape that quote and run into the next argument.
    command_line.append(backslashes * 2, L'\\');
    command_line += L'"';
}
} // namespace

std::vector<std::string> command_line_arguments(int, char**) {
    // argv is in the ANSI code page; the wide command line has every character.
    int count = 0;
    // A null result leaves the list empty. The pointers and strings share one block, so a single
    // LocalFree releases them.
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 0; wide != nullptr && i < count; ++i)
        arguments.push_back(win32::narrow(wide[i]));
    ::LocalFree(wide);
    return arguments;
}

Result<std::filesystem::path> current_executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
        DWORD length =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return std::unexpected(last_system_error());
        // A length equal to the buffer's size means the path was cut off, so the loop retries with
        // 520, then 1040 characters, and so on. A smaller length leaves out the terminator.
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::string> environment_variable(const char* name) {
    std::wstring wide_name = win32::widen(name);
    // With no buffer the call returns the size needed, terminator included. A variable set to
    // nothing therefore gives 1, and 0 is left for failure.
    DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (length == 0)
        return std::nullopt;
    std::wstring value(length, L'\0');
    // On success this length leaves out the terminator: for a value of three letters the first
    // call gives 4 and this one 3, and the resize drops the extra character.
    length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), length);
    value.resize(length);
    return win32::narrow(value);
}

Result<> start_detached_process(const std::filesystem::path& program,
                                std::span<const std::string> arguments,
                                const std::filesystem::path& working_directory) {
    // CreateProcessW may write into the command line, so it gets a modifiable string.
    std::wstring command_line;
    append_quoted(command_line, program.wstring());
    for (const std::string& argument : arguments)
        append_quoted(command_line, win32::widen(argument));

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    const wchar_t* directory = working_directory.empty() ? nullptr : working_directory.c_str();
    if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                          CREATE_UNICODE_ENVIRONMENT, nullptr, directory, &startup, &process))
        return std::unexpected(last_system_error());
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return {};
}

Result<std::optional<std::uint32_t>> run_windows_powershell(std::span<const std::string> arguments,
                                                            std::chrono::milliseconds limit) {
    std::wstring system(MAX_PATH, L'\0');
    UINT length = ::GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size()));
    if (length == 0 || length >= system.size())
        return std::unexpected(last_system_error());
    system.resize(length);
    std::wstring program = system + L"\\WindowsPowerShell\\v1.0\\powershell.exe";
    std::wstring command_line;
    append_quoted(command_line, program);
    for (const std::string& argument : arguments)
        append_quoted(command_line, win32::widen(argument));
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION process{};
    // The permission prompt and the game it starts may come to the front, as the patcher's own
    // window is.
    ::AllowSetForegroundWindow(ASFW_ANY);
    // The application name is given: nothing is searched. CREATE_NO_WINDOW: a console program
    // started from a window would otherwise get a console window of its own.
    if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                          CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                          &process))
        return std::unexpected(last_system_error());
    ::CloseHandle(process.hThread);
    UniqueHandle<ProcessTraits> owned(process.hProcess);
    DWORD waited = ::WaitForSingleObject(process.hProcess, static_cast<DWORD>(limit.count()));
    if (waited == WAIT_TIMEOUT)
        return std::optional<std::uint32_t>();
    DWORD status = 0;
    if (waited != WAIT_OBJECT_0 || !::GetExitCodeProcess(process.hProcess, &status))
        return std::unexpected(last_system_error());
    return std::optional<std::uint32_t>(status);
}

Result<> open_url(std::string_view url) {
    std::wstring wide_url = win32::widen(url);
    auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", wide_url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW returns a number dressed as a handle: above 32 means success, anything lower
    // is an error code.
    if (result <= 32)
        return fail("could not open {} (ShellExecute error {})", url,
                    static_cast<long long>(result));
    return {};
}

std::size_t usable_processors() {
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    // The mask has one bit for each processor, so 0x0F counts as 4. It can be 0 when the process
    // spans several processor groups; the general count is used then.
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) &&
        process_mask != 0)
        return static_cast<std::size_t>(std::popcount(static_cast<std::uint64_t>(process_mask)));
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace qv::platform
