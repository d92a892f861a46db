// What qm5ctl needs from Windows: the console, Ctrl+C, sleeping, local time
// and the output file, on the Win32 API.
// Texts are UTF-8 inside the program and UTF-16 at the API; a console gets
// its text as characters (WriteConsoleW), a file or a pipe as UTF-8 bytes.
#include "System.h"
#include "platform/ConsoleWin32.h"
#include "platform/Utf16Win32.h"
#include "platform/Wait.h"

#include <windows.h>

#include <mmsystem.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace qm5ctl::sys {
namespace {

// 100 ns steps in a millisecond (waitable timers count in them).
constexpr std::int64_t TicksPerMs = 10000;

using platform::IsConsole;
using platform::SystemMessage;
using platform::ToUtf16;
using platform::ToUtf8;
using platform::WriteAll;

HANDLE StderrHandle() {
    return ::GetStdHandle(STD_ERROR_HANDLE);
}

// The console of standard error takes the terminal's control sequences
// (Windows 10 does, once asked); its mode goes back as it was at the end.
DWORD stderrModeBefore = 0;
void RestoreStderrMode() {
    ::SetConsoleMode(StderrHandle(), stderrModeBefore);
}
bool StderrTakesControlSequences() {
    static const bool takes = [] {
        HANDLE handle = StderrHandle();
        DWORD mode = 0;
        if (!handle || handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode))
            return false;
        if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING)
            return true;
        if (!::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
            return false;
        stderrModeBefore = mode;
        std::atexit(RestoreStderrMode);
        return true;
    }();
    return takes;
}

std::atomic<bool> stopRequested{false};

// Set once a stop is asked for; the sleeps wait on it.
HANDLE StopEvent() {
    static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

// A timer that keeps to the millisecond: high-resolution where Windows has
// it (10 1803 and later), else an ordinary one. Either way the system tick
// is raised to 1 ms for the rest of the run: the serial port's short waits
// within an exchange (steps of a few milliseconds) would otherwise round up
// to the default tick of about 15.6 ms. Null when no timer can be made.
HANDLE SleepTimer() {
    static const HANDLE timer = [] {
        ::timeBeginPeriod(1);
        HANDLE made =
            ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
        if (!made)
            made = ::CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
        return made;
    }();
    return timer;
}

// True when a stop had been asked for already.
bool RequestStop() {
    const bool again = stopRequested.exchange(true);
    ::SetEvent(StopEvent());
    return again;
}

// How long the system lets a program end once the console closes or the
// session ends (about 5 s) is the run's time to write its last line and end
// by itself; its end ends the waiting thread too.
constexpr DWORD EndingGraceMs = 4000;

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    const bool again = RequestStop();
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
        // A second Ctrl+C should not have to wait for a clean end: the
        // system's own handling ends the program at once.
        return again ? FALSE : TRUE;
    // The console closes: the process ends as soon as this returns.
    ::Sleep(EndingGraceMs);
    return TRUE;
}

// A program that has user32 loaded (shell32 brings it, for the wide
// command line) gets no console event when the user logs off or the system
// shuts down; Windows tells its top-level windows instead. This hidden one
// only listens for that.
LRESULT CALLBACK SessionWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_QUERYENDSESSION:
        // Nothing to refuse for: the run ends with the session.
        return TRUE;
    case WM_ENDSESSION:
        // Only now is the session sure to end (another program may refuse
        // it); the process ends as soon as this returns.
        if (wParam) {
            RequestStop();
            ::Sleep(EndingGraceMs);
        }
        return 0;
    default:
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

// `ready` is set once the window is there (or could not be made).
DWORD WINAPI WatchSession(void* ready) {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = SessionWindowProc;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"qm5ctl session end";
    // Not a message-only window: those hear no session end.
    const bool made =
        ::RegisterClassW(&windowClass) && ::CreateWindowExW(0, windowClass.lpszClassName, L"qm5ctl", WS_OVERLAPPED, 0,
                                                            0, 0, 0, nullptr, nullptr, windowClass.hInstance, nullptr);
    ::SetEvent(static_cast<HANDLE>(ready));
    if (!made)
        return 1;
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0)
        ::DispatchMessageW(&message);
    return 0;
}

} // namespace

bool StderrIsTerminal() {
    return IsConsole(StderrHandle());
}

unsigned StderrColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(StderrHandle(), &info) && info.srWindow.Right > info.srWindow.Left)
        return unsigned(info.srWindow.Right - info.srWindow.Left + 1);
    return 80;
}

void WriteStderr(std::string_view text) {
    DWORD error = 0;
    WriteAll(StderrHandle(), text, error);
}

void ShowStatusLine(std::string_view line) {
    std::string text = "\r";
    text += line;
    if (!IsConsole(StderrHandle()) || StderrTakesControlSequences()) {
        text += "\x1b[K";
    } else {
        // An older console: blanks over the rest of the last line instead.
        const std::size_t shown = ToUtf16(line).size(), width = StderrColumns() - 1;
        text.append(shown < width ? width - shown : 0, ' ');
        text += '\r';
    }
    WriteStderr(text);
}

void TreatClosedPipeAsWriteError() {
    // Windows has no such signal: a write to a closed pipe fails anyway.
}

void CatchStopSignals() {
    // Waits on a network server end with the stop too.
    if (HANDLE stop = StopEvent())
        platform::SetStopSignal(platform::TWaitable(stop));
    // A run of readings keeps to the millisecond from its first exchange on.
    SleepTimer();
    // A program started in a new process group has Ctrl+C switched off.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    // The run starts only once the session's end can be heard.
    static const bool watching = [] {
        HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE watcher = ::CreateThread(nullptr, 0, WatchSession, ready, 0, nullptr);
        if (watcher && ready)
            ::WaitForSingleObject(ready, INFINITE);
        if (watcher)
            ::CloseHandle(watcher);
        if (ready)
            ::CloseHandle(ready);
        return watcher != nullptr;
    }();
    (void)watching;
}

bool StopRequested() {
    return stopRequested.load();
}

bool SleepUnlessStopped(std::uint32_t ms) {
    if (stopRequested.load())
        return false;
    HANDLE stop = StopEvent();
    HANDLE timer = SleepTimer();
    LARGE_INTEGER due{};
    due.QuadPart = -std::int64_t(ms) * TicksPerMs; // relative
    // A Ctrl+C that comes before the wait starts has set the event, so the
    // wait returns at once: no stop can be slept through.
    if (stop && timer && ::SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
        HANDLE both[] = {stop, timer};
        ::WaitForMultipleObjects(2, both, FALSE, INFINITE);
    } else if (stop) {
        ::WaitForSingleObject(stop, ms);
    } else {
        ::Sleep(ms);
    }
    return !stopRequested.load();
}

} // namespace qm5ctl::sys
