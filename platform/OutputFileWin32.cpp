#include "ConsoleWin32.h"
#include "OutputFile.h"
#include "Utf16Win32.h"

#include <windows.h>

namespace platform {
namespace {
constexpr const char* kNotADiskFile = "not a file on a disk (a pipe or a device)";
} // namespace

OutputFile::~OutputFile() {
    Close();
}

bool OutputFile::Create(const std::string& path, bool diskFileOnly) {
    Close();
    interrupted_ = false;
    HANDLE handle = nullptr;
    if (path == "-") {
        handle = ::GetStdHandle(STD_OUTPUT_HANDLE);
        if (!handle || handle == INVALID_HANDLE_VALUE) {
            error_ = "there is no standard output";
            return false;
        }
        own_ = false;
    } else {
        // Others may read the file while the run goes on; nobody deletes it
        // meanwhile (no FILE_SHARE_DELETE), so no line goes to a file that
        // is gone. A pipe's name opens at once or fails (no server, busy).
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
    if (diskFileOnly && !sync_) {
        Close();
        error_ = kNotADiskFile;
        return false;
    }
    // Standard output may be a file with lines in it already (>>).
    LARGE_INTEGER at{};
    whole_ = sync_ && ::SetFilePointerEx(handle, LARGE_INTEGER{}, &at, FILE_CURRENT) ? std::uint64_t(at.QuadPart) : 0;
    torn_ = false;
    terminal_ = IsConsole(handle);
    readerGone_ = false;
    return true;
}

bool OutputFile::TakeBackTornLine() {
    HANDLE handle = reinterpret_cast<HANDLE>(handle_);
    LARGE_INTEGER at{};
    at.QuadPart = LONGLONG(whole_);
    torn_ = !::SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) || !::SetEndOfFile(handle);
    return !torn_;
}

bool OutputFile::Write(std::string_view whole) {
    HANDLE handle = reinterpret_cast<HANDLE>(handle_);
    interrupted_ = false;
    if (torn_ && !TakeBackTornLine()) {
        error_ = "the end of a line that failed before cannot be cut off: " + SystemMessage(::GetLastError());
        return false;
    }
    auto fail = [&](DWORD error) {
        error_ = SystemMessage(error);
        if (sync_)
            TakeBackTornLine();
        return false;
    };
    // One write for the whole line: a kill between two lines leaves no part
    // of the next.
    DWORD error = 0;
    if (!sync_) {
        if (!WriteAll(handle, whole, error)) {
            readerGone_ = error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA;
            return fail(error);
        }
    } else {
        for (std::size_t done = 0; done < whole.size();) {
            const std::size_t fits = TakeDiskRoom(whole.size() - done);
            if (fits == 0)
                return fail(ERROR_DISK_FULL);
            DWORD put = 0;
            const BOOL wrote = ::WriteFile(handle, whole.data() + done, DWORD(fits), &put, nullptr);
            if (!wrote || put == 0)
                return fail(wrote ? DWORD(ERROR_DISK_FULL) : ::GetLastError());
            done += put;
        }
    }
    if (sync_ && !::FlushFileBuffers(handle))
        return fail(::GetLastError());
    whole_ += whole.size();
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
