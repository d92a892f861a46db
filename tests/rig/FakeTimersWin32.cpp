/*
 * Stands in for the system's waitable timers and tick requests by acting on the FakeTimers the
 * test has installed. UseFakeTimers swaps the table of calls; from then on each call either
 * refuses as the test asked or notes what it was given.
 */
#include "FakeTimersWin32.h"

#include "platform/vcl/TimerSystemWin32.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace rig {
namespace {

FakeTimers* fake = nullptr;

HANDLE WINAPI FakeCreate(LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD flags, DWORD) {
    const bool high = flags & CREATE_WAITABLE_TIMER_HIGH_RESOLUTION;
    if (fake->RefuseWaitable || (high && fake->RefuseHighResolution)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Auto-reset and unsignalled at first: one SetEvent releases one wait, then the event falls
    // back.
    HANDLE timer = ::CreateEventW(nullptr, FALSE, FALSE, nullptr); // signalled as a timer is, once per expiry
    fake->HighResolution[timer] = high;
    fake->HighResolutionMade += high;
    return timer;
}

BOOL WINAPI FakeSet(HANDLE timer, const LARGE_INTEGER* due, LONG period, PTIMERAPCROUTINE, LPVOID, BOOL) {
    // A refused period leaves Armed, Due and Period as the last successful call set them.
    if (period && (fake->RefusePeriod || (fake->HighResolution[timer] && fake->RefuseHighResolutionPeriod))) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    fake->Armed = timer;
    fake->Due = due->QuadPart;
    fake->Period = period;
    return fake->ExpireAtOnce ? ::SetEvent(timer) : TRUE;
}

BOOL WINAPI FakeCancel(HANDLE timer) {
    if (fake->Armed == timer)
        fake->Armed = nullptr;
    return TRUE;
}

UINT WINAPI FakeBegin(UINT ms) {
    // The comparison adds 1 for a request of 1 ms and 0 for others, so Raised is back at 0 when
    // these are balanced.
    fake->Raised += ms == 1;
    return TIMERR_NOERROR;
}

UINT WINAPI FakeEnd(UINT ms) {
    fake->Raised -= ms == 1;
    return TIMERR_NOERROR;
}

UINT_PTR WINAPI FakeSetTimer(HWND wnd, UINT_PTR id, UINT ms, TIMERPROC proc) {
    fake->WindowTimerMs = ms;
    // The period asked for is only recorded; the real timer runs at 10 ms.
    return vcl::win32::SystemTimerCalls().SetTimer(wnd, id, 10, proc);
}

BOOL WINAPI FakeKillTimer(HWND wnd, UINT_PTR id) {
    fake->WindowTimerMs = 0;
    return vcl::win32::SystemTimerCalls().KillTimer(wnd, id);
}

const vcl::win32::TTimerSystem fakeCalls{FakeCreate, FakeSet,      FakeCancel,   FakeBegin,
                                         FakeEnd,    FakeSetTimer, FakeKillTimer};

} // namespace

void UseFakeTimers(FakeTimers* timers) {
    fake = timers;
    vcl::win32::SetTimerSystem(timers ? &fakeCalls : nullptr);
}

} // namespace rig
