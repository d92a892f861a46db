// The timer on Win32. SetTimer counts in steps of the system tick (about
// 15.6 ms), which would stretch a 200 ms period to about 203 ms. This timer
// is a periodic waitable timer that the message loop waits on beside the
// messages: high-resolution where the system has such timers (Windows 10
// 1803 and later), otherwise with the system tick raised to 1 ms while a
// timer runs. Its periods are kept by the system, so lateness does not add
// up, and a tick that falls due while the handler still runs is dropped.
#include "platform/vcl/ExtCtrls.h"
#include "platform/vcl/Win32Handles.h"

#include <timeapi.h>

#include <algorithm>
#include <memory>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace vcl {

TTimerHandle::~TTimerHandle() {
    if (Timer) {
        win32::RemoveWaitHandler(Timer);
        ::CancelWaitableTimer(Timer);
        ::CloseHandle(Timer);
    }
    if (RaisedClockRate)
        ::timeEndPeriod(1);
    *Alive = false;
}

TTimer::TTimer(TComponent* owner)
    : TComponent(owner), Enabled([this] { return FEnabled; },
                                 [this](const bool& v) {
                                     FEnabled = v;
                                     Update();
                                 }),
      Interval([this] { return FInterval; },
               [this](const unsigned& v) {
                   FInterval = v;
                   Update();
               }),
      FHandle(std::make_unique<TTimerHandle>()) {
    FHandle->Timer =
        ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    FHandle->HighResolution = FHandle->Timer != nullptr;
    if (!FHandle->Timer)
        FHandle->Timer = ::CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    if (FHandle->Timer)
        win32::AddWaitHandler(FHandle->Timer, [this] { Tick(); });
    Update();
}

TTimer::~TTimer() = default;

void TTimer::Update() {
    HANDLE timer = FHandle->Timer;
    if (!timer)
        return;
    // A fresh period every time, as when the timer is set anew; a tick that
    // was due but not yet taken goes with the old period.
    ::CancelWaitableTimer(timer);
    ::WaitForSingleObject(timer, 0);
    const bool run = FEnabled && FInterval > 0;
    if (run) {
        const LONG period = LONG(std::min<unsigned>(FInterval, 0x7fffffffu));
        LARGE_INTEGER due{};
        due.QuadPart = -10000LL * period; // relative, in 100 ns
        ::SetWaitableTimer(timer, &due, period, nullptr, nullptr, FALSE);
    }
    const bool raise = run && !FHandle->HighResolution;
    if (raise && !FHandle->RaisedClockRate)
        ::timeBeginPeriod(1);
    else if (!raise && FHandle->RaisedClockRate)
        ::timeEndPeriod(1);
    FHandle->RaisedClockRate = raise;
}

void TTimer::Tick() {
    if (FInTick || !FEnabled)
        return;
    FInTick = true;
    std::shared_ptr<bool> alive = FHandle->Alive; // the handler may delete this timer
    FireEvent(OnTimer, this);
    if (*alive)
        FInTick = false;
}

} // namespace vcl
