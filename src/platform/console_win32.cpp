#include "platform/console.hpp"

#include <cstdio>
#include <io.h>
#include <windows.h>

namespace qv::platform {

void create_console() {
    // Fails when the process already has a console; that one is used then.
    if (::AllocConsole()) {
        std::FILE* stream = nullptr;
        ::freopen_s(&stream, "CONOUT$", "w", stdout);
        ::freopen_s(&stream, "CONOUT$", "w", stderr);
        ::freopen_s(&stream, "CONIN$", "r", stdin);
    }
    ::SetConsoleOutputCP(CP_UTF8);
    ::SetConsoleCP(CP_UTF8);
}

bool stderr_is_terminal() {
    return ::_isatty(::_fileno(stderr)) != 0;
}

} // namespace qv::platform
