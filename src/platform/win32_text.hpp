/*
 * Converts in two passes: the first call, given no buffer, only measures, and the second fills a
 * string of exactly that length.
 */
#pragma once
// UTF-8 <-> UTF-16 for the Win32 implementation files only.

#include <string>
#include <string_view>
#include <windows.h>

namespace qv::platform::win32 {

inline std::wstring widen(std::string_view text) {
    // The API treats a length of 0 as an error, so empty text returns early.
    if (text.empty())
        return {};
    int length =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                          length);
    return wide;
}

inline std::string narrow(std::wstring_view text) {
    if (text.empty())
        return {};
    // The explicit input length means no terminator is needed in the text or counted in the
    // result.
    int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(),
                          length, nullptr, nullptr);
    return narrow;
}

} // namespace qv::platform::win32
