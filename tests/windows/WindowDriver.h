// Drives the real qm5-demo.exe from outside, as a user would: finds it by
// its window title, its controls by their names (a window property the
// control layer sets), clicks with BM_CLICK and reads texts with WM_GETTEXT.
#pragma once

#include <windows.h>

#include "platform/Utf16Win32.h"

#include <functional>
#include <string>
#include <vector>

namespace drive {

using platform::ToUtf16;
using platform::ToUtf8;

// Polls `done` every 10 ms until it holds; false after `timeoutMs`.
inline bool WaitFor(const std::function<bool()>& done, DWORD timeoutMs = 10000) {
    const DWORD start = ::GetTickCount();
    while (!done()) {
        if (::GetTickCount() - start > timeoutMs)
            return false;
        ::Sleep(10);
    }
    return true;
}

inline std::wstring ProgramPath() {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self);
    path.resize(path.find_last_of(L"\\/"));     // tests
    path.resize(path.find_last_of(L"\\/") + 1); // the build folder
    return path + L"qm5-demo.exe";
}

struct ProgramProcess {
    PROCESS_INFORMATION Info{};
    // Starts `path` (the program of this build by default) with `arguments`.
    bool Start(const std::wstring& path = ProgramPath(), const std::wstring& arguments = L"") {
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        std::wstring line = L"\"" + path + L"\" " + arguments;
        return ::CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                &Info) != FALSE;
    }
    // The exit code, or STILL_ACTIVE when it did not end within `timeoutMs`.
    DWORD Wait(DWORD timeoutMs) {
        DWORD code = STILL_ACTIVE;
        if (::WaitForSingleObject(Info.hProcess, timeoutMs) == WAIT_OBJECT_0)
            ::GetExitCodeProcess(Info.hProcess, &code);
        return code;
    }
    ~ProgramProcess() {
        if (Info.hProcess) {
            if (Wait(0) == STILL_ACTIVE)
                ::TerminateProcess(Info.hProcess, 99);
            ::CloseHandle(Info.hProcess);
            ::CloseHandle(Info.hThread);
        }
    }
};

inline std::string Text(HWND wnd) {
    wchar_t buffer[512] = {};
    DWORD_PTR length = 0;
    ::SendMessageTimeoutW(wnd, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(buffer), SMTO_ABORTIFHUNG, 5000, &length);
    return ToUtf8(std::wstring(buffer, length));
}

inline std::string ClassOf(HWND wnd) {
    wchar_t name[64] = {};
    ::GetClassNameW(wnd, name, 64);
    return ToUtf8(name);
}

// Top-level windows of a process (or of any, with pid 0) titled `title`.
inline std::vector<HWND> TopLevel(DWORD pid, const std::string& title, bool visibleOnly) {
    struct Query {
        DWORD Pid;
        std::string Title;
        bool Visible;
        std::vector<HWND> Found;
    } query{pid, title, visibleOnly, {}};
    ::EnumWindows(
        [](HWND wnd, LPARAM p) -> BOOL {
            auto* q = reinterpret_cast<Query*>(p);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(wnd, &owner);
            if ((q->Pid == 0 || owner == q->Pid) && (!q->Visible || ::IsWindowVisible(wnd)) && Text(wnd) == q->Title)
                q->Found.push_back(wnd);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&query));
    return query.Found;
}

inline HWND MainWindow(const ProgramProcess& program) {
    HWND found = nullptr;
    // A program started on a busy machine under Wine can take far longer
    // than a user would wait; the deadline only bounds a program that hangs.
    WaitFor(
        [&] {
            auto windows = TopLevel(program.Info.dwProcessId, "QM5 Demo", true);
            found = windows.empty() ? nullptr : windows.front();
            return found != nullptr;
        },
        60000);
    return found;
}

// A control of the window by its name.
inline HWND Control(HWND form, const std::string& name) {
    struct Query {
        std::wstring Name;
        HWND Found = nullptr;
    } query{ToUtf16(name)};
    ::EnumChildWindows(
        form,
        [](HWND wnd, LPARAM p) -> BOOL {
            auto* q = reinterpret_cast<Query*>(p);
            const ATOM atom = ATOM(reinterpret_cast<UINT_PTR>(::GetPropW(wnd, L"QM5ControlName")));
            wchar_t name[64] = {};
            if (atom && ::GlobalGetAtomNameW(atom, name, 64) && q->Name == name) {
                q->Found = wnd;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&query));
    return query.Found;
}

inline void Click(HWND button) {
    ::PostMessageW(button, BM_CLICK, 0, 0);
}

// Runs xdotool (a Linux program, which Wine starts as it starts its own) on
// the X display Wine draws on: real input. Wine does not tell when it ends;
// the caller waits for what the input does.
inline bool StartXdotool(const std::string& commands) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    std::wstring line = L"Z:\\usr\\bin\\xdotool " + ToUtf16(commands);
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        return false;
    ::CloseHandle(info.hProcess);
    ::CloseHandle(info.hThread);
    return true;
}

// Moves the real pointer to `at` (screen pixels); true once the system has
// it there.
inline bool PointerTo(POINT at) {
    if (!StartXdotool("mousemove " + std::to_string(at.x) + " " + std::to_string(at.y)))
        return false;
    return WaitFor([&] {
        POINT now{};
        return ::GetCursorPos(&now) && now.x == at.x && now.y == at.y;
    });
}

// The middle of a window, in screen pixels.
inline POINT MiddleOf(HWND wnd) {
    RECT rect{};
    ::GetWindowRect(wnd, &rect);
    return {(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
}

// A real click in the middle of `button`; the pointer stays there, as a
// user's does.
inline bool RealClick(HWND button) {
    const POINT at = MiddleOf(button);
    return PointerTo(at) && StartXdotool("click 1");
}

// The program's message box of a process, if one is up.
inline HWND MessageBoxOf(DWORD pid, const std::string& caption) {
    for (HWND wnd : TopLevel(pid, caption, true))
        if (ClassOf(wnd) == "#32770")
            return wnd;
    return nullptr;
}

inline std::string BoxText(HWND box) {
    std::string all;
    for (HWND child = ::GetWindow(box, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT))
        if (ClassOf(child) == "Static")
            all += Text(child);
    return all;
}

inline void DismissBox(HWND box) {
    ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
}

} // namespace drive
