#pragma once
// The system calls behind the poll timer on Win32. Some systems accept a
// timer and then refuse to run it (a high-resolution timer that takes no
// period), so every one of them is checked; tests put calls of their own in
// place to make the system refuse, as they replace the tick source.
#include <windows.h>

#include <mmsystem.h>

namespace vcl::win32 {

struct TTimerSystem {
    HANDLE(WINAPI* CreateWaitableTimerExW)(LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD flags, DWORD access);
    BOOL(WINAPI* SetWaitableTimer)
    (HANDLE, const LARGE_INTEGER* due, LONG periodMs, PTIMERAPCROUTINE, LPVOID, BOOL resume);
    BOOL(WINAPI* CancelWaitableTimer)(HANDLE);
    // timeBeginPeriod and timeEndPeriod: TIMERR_NOERROR when done.
    UINT(WINAPI* BeginPeriod)(UINT ms);
    UINT(WINAPI* EndPeriod)(UINT ms);
    UINT_PTR(WINAPI* SetTimer)(HWND, UINT_PTR id, UINT elapseMs, TIMERPROC);
    BOOL(WINAPI* KillTimer)(HWND, UINT_PTR id);
};

// The calls in use: the system's own unless a test put others in place.
const TTimerSystem& TimerSystem();
// Puts `calls` in place (they must outlive their use); nullptr restores the
// system's own. Timers made earlier keep what they already hold.
void SetTimerSystem(const TTimerSystem* calls);
// The system's own calls, for a test's calls to pass on to.
const TTimerSystem& SystemTimerCalls();

} // namespace vcl::win32
