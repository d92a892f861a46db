/*
 * Keeps one waitable timer for the object's life: Start rearms it, and the destructor stops it
 * through Start(0), so a raised system tick is given back before the handle closes.
 */
#include "platform/vcl/PollTimerWin32.h"

#include <timeapi.h>

#include <algorithm>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace vcl::win32 {

TPollTimer::TPollTimer() {
    FTimer = ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    FHighResolution = FTimer != nullptr;
    if (!FTimer)
        FTimer = ::CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
}

TPollTimer::~TPollTimer() {
    Stop();
    if (FTimer)
        ::CloseHandle(FTimer);
}

void TPollTimer::Start(std::uint32_t periodMs) {
    if (!FTimer)
        return;
    ::CancelWaitableTimer(FTimer);
    ::WaitForSingleObject(FTimer, 0);
    if (periodMs > 0) {
        const LONG period = LONG(std::min<std::uint32_t>(periodMs, 0x7fffffffu));
        LARGE_INTEGER due{};
        // 200 ms gives -2000000; the LL factor makes the product 64-bit, as a long period would
        // overflow LONG.
        due.QuadPart = -10000LL * period; // relative, in 100 ns
        ::SetWaitableTimer(FTimer, &due, period, nullptr, nullptr, FALSE);
    }
    const bool raise = periodMs > 0 && !FHighResolution;
    // Each timeBeginPeriod needs one matching timeEndPeriod, so only a change of state calls
    // either: restarting a running timer raises nothing twice.
    if (raise && !FRaisedClockRate)
        ::timeBeginPeriod(1);
    else if (!raise && FRaisedClockRate)
        ::timeEndPeriod(1);
    FRaisedClockRate = raise;
}

} // namespace vcl::win32
