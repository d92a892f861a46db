#pragma once
// Writing to a console or a file handle alike: a console gets characters
// (WriteConsoleW), anything else the UTF-8 bytes.
#include <windows.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/Utf16Win32.h"

namespace platform {

inline bool IsConsole(HANDLE handle) {
    DWORD mode = 0;
    return handle && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
}

// Writes all of `text`: as characters to a console, as bytes elsewhere.
// False with the system's error code in `error` when it cannot.
inline bool WriteAll(HANDLE handle, std::string_view text, DWORD& error) {
    if (IsConsole(handle)) {
        const std::wstring wide = ToUtf16(text);
        for (std::size_t done = 0; done < wide.size();) {
            DWORD put = 0;
            const DWORD chunk = DWORD(std::min<std::size_t>(wide.size() - done, 8192));
            if (!::WriteConsoleW(handle, wide.data() + done, chunk, &put, nullptr) || put == 0) {
                error = ::GetLastError();
                return false;
            }
            done += put;
        }
        return true;
    }
    for (std::size_t done = 0; done < text.size();) {
        DWORD put = 0;
        const DWORD chunk = DWORD(std::min<std::size_t>(text.size() - done, 1u << 20));
        if (!::WriteFile(handle, text.data() + done, chunk, &put, nullptr) || put == 0) {
            error = ::GetLastError();
            return false;
        }
        done += put;
    }
    return true;
}

} // namespace platform
