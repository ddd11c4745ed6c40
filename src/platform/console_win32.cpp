#include "platform/console.hpp"

#include <cstdio>
#include <io.h>
#include <windows.h>

namespace qv::platform {

namespace {

// Whether a standard handle already leads somewhere (a file or pipe the caller redirected it to).
bool redirected(DWORD which) {
    HANDLE handle = ::GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           ::GetFileType(handle) != FILE_TYPE_UNKNOWN && ::GetFileType(handle) != FILE_TYPE_CHAR;
}

// Joins the console of the program that started this one (cmd, PowerShell: where the user typed
// the command), else opens one; false when the process keeps the console it already has.
bool join_or_open_console() {
    bool joined = ::AttachConsole(ATTACH_PARENT_PROCESS) != 0;
    switch (console_step(joined, joined ? 0 : ::GetLastError())) {
    case ConsoleStep::KeepOwn:
        return false;
    case ConsoleStep::UseParents:
        return true;
    case ConsoleStep::OpenNew:
        break;
    }
    return ::AllocConsole() != 0;
}

} // namespace

void create_console() {
    bool out = redirected(STD_OUTPUT_HANDLE);
    bool err = redirected(STD_ERROR_HANDLE);
    bool in = redirected(STD_INPUT_HANDLE);
    // Streams the caller redirected stay where they lead; the others go to the console.
    if (join_or_open_console()) {
        std::FILE* stream = nullptr;
        if (!out)
            ::freopen_s(&stream, "CONOUT$", "w", stdout);
        if (!err)
            ::freopen_s(&stream, "CONOUT$", "w", stderr);
        if (!in)
            ::freopen_s(&stream, "CONIN$", "r", stdin);
    }
    ::SetConsoleOutputCP(CP_UTF8);
    ::SetConsoleCP(CP_UTF8);
}

bool stderr_is_terminal() {
    return ::_isatty(::_fileno(stderr)) != 0;
}

bool stdout_is_terminal() {
    return ::_isatty(::_fileno(stdout)) != 0;
}

} // namespace qv::platform
