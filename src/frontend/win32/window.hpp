#pragma once

#include "base/error.hpp"
#include "frontend/images.hpp"

namespace qv::frontend::win32 {

struct WindowOptions {
    bool transparent = false;    // a layered window without decorations, else a framed one
    const Image* icon = nullptr; // the window's icon when the executable's own cannot be loaded
};

// Opens the patcher window, made only of parts of Windows (plain Win32, GDI+), and runs it until
// it is closed. Fails with a text when the window or its surface cannot be made, before
// anything of the application ran, so the next attempt starts afresh.
Result<> run_window(const WindowOptions& options);

} // namespace qv::frontend::win32
