// A periodic waitable timer keeps the period (SetTimer counts in system ticks
// of about 15.6 ms and would stretch 200 ms to about 203): high-resolution
// where the system runs one, otherwise an ordinary one; the system's wait
// thread turns each expiry into a message. Whatever the timer, the system
// tick is raised to 1 ms while it runs: the waits of a tick's exchange count
// in system ticks too (the input watch's 10 ms steps, the output waits), and
// at the normal tick each would round up to about 15.6 ms. Some systems create a high-resolution timer and then refuse
// it a period, so each call is checked and a refused kind of timer gives way
// to the next: at last SetTimer, with the raised tick.
#include "platform/vcl/PeriodicTimerWin32.h"
#include "platform/vcl/TimerSystemWin32.h"

#include <algorithm>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace vcl::win32 {
namespace {

constexpr UINT kTickMessage = WM_APP + 0x154;
constexpr UINT_PTR kWindowTimerId = 1;
constexpr wchar_t kTickWindowClass[] = L"QM5TimerTicks";

} // namespace

TPeriodicTimer::TPeriodicTimer(std::function<void()> onTick) : FOnTick(std::move(onTick)) {
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = WindowProc;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = kTickWindowClass;
        return ::RegisterClassExW(&wc) != 0;
    }();
    if (registered)
        FWindow = ::CreateWindowExW(0, kTickWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    ::GetModuleHandleW(nullptr), nullptr);
    if (FWindow)
        ::SetWindowLongPtrW(FWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

TPeriodicTimer::~TPeriodicTimer() {
    StopTicks();
    CloseTimer();
    RaiseClockRate(false);
    if (FWindow)
        ::DestroyWindow(FWindow);
    *FAlive = false;
}

bool TPeriodicTimer::Start(unsigned intervalMs) {
    StopTicks();
    const bool run = intervalMs > 0 && StartTicks(intervalMs);
    if (!run)
        RaiseClockRate(false);
    return run;
}

void TPeriodicTimer::Stop() {
    Start(0);
}

LRESULT CALLBACK TPeriodicTimer::WindowProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* timer = reinterpret_cast<TPeriodicTimer*>(::GetWindowLongPtrW(wnd, GWLP_USERDATA));
    if (timer && (msg == kTickMessage || (msg == WM_TIMER && wParam == kWindowTimerId))) {
        timer->Tick();
        return 0;
    }
    return ::DefWindowProcW(wnd, msg, wParam, lParam);
}

void TPeriodicTimer::Tick() {
    FTickPosted = false;
    if (FInTick)
        return;
    FInTick = true;
    // The handler may delete this timer, FOnTick with it.
    std::shared_ptr<bool> alive = FAlive;
    std::function<void()> onTick = FOnTick;
    onTick();
    if (*alive)
        FInTick = false;
}

// On the system's wait thread: the timer expired. A tick already waiting in
// the queue is enough; a thread held up gets one tick, not a burst.
void CALLBACK TPeriodicTimer::Expired(void* context, BOOLEAN) {
    auto* timer = static_cast<TPeriodicTimer*>(context);
    if (!timer->FTickPosted.exchange(true) && !::PostMessageW(timer->FWindow, kTickMessage, 0, 0))
        timer->FTickPosted = false;
}

void TPeriodicTimer::RaiseClockRate(bool raise) {
    if (raise && !FRaisedClockRate)
        FRaisedClockRate = TimerSystem().BeginPeriod(1) == TIMERR_NOERROR;
    else if (!raise && FRaisedClockRate) {
        TimerSystem().EndPeriod(1);
        FRaisedClockRate = false;
    }
}

void TPeriodicTimer::CloseTimer() {
    if (FTimer)
        ::CloseHandle(FTimer);
    FTimer = nullptr;
}

// This kind of timer does not run here: the next one is tried.
void TPeriodicTimer::Refuse() {
    if (FHighResolution)
        FHighResolutionRefused = true;
    else
        FWaitableRefused = true;
}

// Stops every source of ticks and drops a tick already waiting, so that
// nothing of a period that ended arrives later.
void TPeriodicTimer::StopTicks() {
    if (FWait) {
        ::UnregisterWaitEx(FWait, INVALID_HANDLE_VALUE); // returns once a call under way has ended
        FWait = nullptr;
    }
    if (FTimer) {
        if (TimerSystem().CancelWaitableTimer(FTimer))
            ::WaitForSingleObject(FTimer, 0); // an expiry not yet taken
        else
            CloseTimer(); // one that will not stop is not used again
    }
    if (FWindowTimerSet)
        TimerSystem().KillTimer(FWindow, kWindowTimerId);
    FWindowTimerSet = false;
    MSG msg;
    while (FWindow && ::PeekMessageW(&msg, FWindow, kTickMessage, kTickMessage, PM_REMOVE | PM_QS_POSTMESSAGE)) {
    }
    while (FWindow && ::PeekMessageW(&msg, FWindow, WM_TIMER, WM_TIMER, PM_REMOVE | PM_QS_POSTMESSAGE)) {
    }
    FTickPosted = false;
    FPath = tpStopped;
}

// Starts the ticks on the best kind of timer the system runs; false when
// none runs.
bool TPeriodicTimer::StartTicks(unsigned intervalMs) {
    if (!FWindow)
        return false;
    const LONG period = LONG(std::min<unsigned>(intervalMs, 0x7fffffffu));
    LARGE_INTEGER due{};
    due.QuadPart = -10000LL * period; // relative, in 100 ns
    while (!FWaitableRefused) {
        if (!FTimer) {
            const DWORD flags = FHighResolutionRefused ? 0 : CREATE_WAITABLE_TIMER_HIGH_RESOLUTION;
            FHighResolution = flags != 0;
            FTimer = TimerSystem().CreateWaitableTimerExW(nullptr, nullptr, flags, TIMER_ALL_ACCESS);
            if (!FTimer) {
                Refuse();
                continue;
            }
        }
        // An ordinary timer expires on system ticks, and the tick's waits
        // count in them: 1 ms apart while it runs.
        RaiseClockRate(true);
        if (TimerSystem().SetWaitableTimer(FTimer, &due, period, nullptr, nullptr, FALSE)) {
            if (::RegisterWaitForSingleObject(&FWait, FTimer, Expired, this, INFINITE, WT_EXECUTEINWAITTHREAD)) {
                FPath = FHighResolution ? tpHighResolution : tpRaisedClock;
                return true;
            }
            FWait = nullptr;
            TimerSystem().CancelWaitableTimer(FTimer);
        }
        CloseTimer();
        Refuse();
    }
    RaiseClockRate(true);
    FWindowTimerSet = TimerSystem().SetTimer(FWindow, kWindowTimerId, UINT(period), nullptr) != 0;
    FPath = FWindowTimerSet ? tpWindowTimer : tpStopped;
    return FWindowTimerSet;
}

} // namespace vcl::win32
