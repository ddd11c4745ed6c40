/*
 * Shows a message box without an owner window, after widening both UTF-8 strings into locals that
 * outlive the call.
 */
#include "platform/message_box.hpp"
#include "platform/win32_text.hpp"

#include <windows.h>

namespace qv::platform {

void show_information(std::string_view caption, std::string_view text) {
    std::wstring wide_caption = win32::widen(caption);
    std::wstring wide_text = win32::widen(text);
    ::MessageBoxW(nullptr, wide_text.c_str(), wide_caption.c_str(), MB_OK | MB_ICONINFORMATION);
}

} // namespace qv::platform
