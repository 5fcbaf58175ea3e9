// Windows only: UTF-8 text as the UTF-16 that the system's wide functions take.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace vorlune {

// Invalid UTF-8 comes out as U+FFFD rather than failing.
inline std::wstring wide(std::string_view text) {
    if (text.empty()) return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0) return {};
    std::wstring result(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length);
    return result;
}

}  // namespace vorlune
