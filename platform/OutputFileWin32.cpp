#include "ConsoleWin32.h"
#include "OutputFile.h"
#include "Utf16Win32.h"

#include <windows.h>

namespace platform {

OutputFile::~OutputFile() {
    Close();
}

bool OutputFile::Create(const std::string& path) {
    Close();
    HANDLE handle = nullptr;
    if (path == "-") {
        handle = ::GetStdHandle(STD_OUTPUT_HANDLE);
        if (!handle || handle == INVALID_HANDLE_VALUE) {
            error_ = "there is no standard output";
            return false;
        }
        own_ = false;
    } else {
        // Others may read the file while the run goes on.
        handle = ::CreateFileW(ToUtf16(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            error_ = SystemMessage(::GetLastError());
            return false;
        }
        own_ = true;
    }
    handle_ = reinterpret_cast<std::intptr_t>(handle);
    sync_ = ::GetFileType(handle) == FILE_TYPE_DISK;
    terminal_ = IsConsole(handle);
    readerGone_ = false;
    return true;
}

bool OutputFile::WriteLine(std::string_view line) {
    HANDLE handle = reinterpret_cast<HANDLE>(handle_);
    std::string whole(line);
    whole += '\n';
    // One write for the whole line: a kill between two lines leaves no part
    // of the next.
    DWORD error = 0;
    if (!WriteAll(handle, whole, error)) {
        readerGone_ = error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA;
        error_ = SystemMessage(error);
        return false;
    }
    if (sync_ && !::FlushFileBuffers(handle)) {
        error_ = SystemMessage(::GetLastError());
        return false;
    }
    return true;
}

bool OutputFile::Close() {
    bool ok = true;
    if (handle_ != -1 && own_ && !::CloseHandle(reinterpret_cast<HANDLE>(handle_))) {
        error_ = SystemMessage(::GetLastError());
        ok = false;
    }
    handle_ = -1;
    return ok;
}

} // namespace platform
