#pragma once

#include "base/error.hpp"
#include "frontend/images.hpp"

namespace qv::frontend::gui {

struct WindowOptions {
    bool transparent = false;    // transparent surface, no decorations
    const Image* icon = nullptr; // the window's icon
};

// Opens the patcher window and runs it until it is closed. Fails with the toolkit's text when the
// window, its surface or its renderer cannot be made; exceptions out of the application pass on.
Result<> run_window(const WindowOptions& options);

} // namespace qv::frontend::gui
