// The timer on Win32. Its ticks come as messages to a window of its own, so
// that every message loop delivers them: the program's, and the loops the
// system runs while the window is dragged or sized, a menu is open or a
// message box is up. A periodic waitable timer keeps the period (SetTimer
// counts in system ticks of about 15.6 ms and would stretch 200 ms to about
// 203): high-resolution where the system runs one, otherwise an ordinary one
// with the system tick raised to 1 ms while it runs; the system's wait thread
// turns each expiry into a message. Some systems create a high-resolution
// timer and then refuse it a period, so each call is checked and a refused
// kind of timer gives way to the next: at last SetTimer, with the raised tick.
#include "platform/vcl/ExtCtrls.h"
#include "platform/vcl/TimerSystemWin32.h"
#include "platform/vcl/Win32Handles.h"

#include <algorithm>
#include <memory>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace vcl {
namespace {

using win32::TimerSystem;

constexpr UINT kTickMessage = WM_APP + 0x154;
constexpr UINT_PTR kWindowTimerId = 1;
constexpr wchar_t kTickWindowClass[] = L"QM5TimerTicks";

LRESULT CALLBACK TickWindowProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* handle = reinterpret_cast<TTimerHandle*>(::GetWindowLongPtrW(wnd, GWLP_USERDATA));
    if (handle && (msg == kTickMessage || (msg == WM_TIMER && wParam == kWindowTimerId))) {
        handle->TickPosted = false;
        std::function<void()> tick = handle->OnTick; // the handler may delete the timer
        tick();
        return 0;
    }
    return ::DefWindowProcW(wnd, msg, wParam, lParam);
}

HWND MakeTickWindow(TTimerHandle* handle) {
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = TickWindowProc;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = kTickWindowClass;
        return ::RegisterClassExW(&wc) != 0;
    }();
    if (!registered)
        return nullptr;
    HWND wnd = ::CreateWindowExW(0, kTickWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 ::GetModuleHandleW(nullptr), nullptr);
    if (wnd)
        ::SetWindowLongPtrW(wnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(handle));
    return wnd;
}

// On the system's wait thread: the timer expired. A tick already waiting in
// the queue is enough; a thread held up gets one tick, not a burst.
void CALLBACK TimerExpired(void* context, BOOLEAN) {
    auto* handle = static_cast<TTimerHandle*>(context);
    if (!handle->TickPosted.exchange(true) && !::PostMessageW(handle->Window, kTickMessage, 0, 0))
        handle->TickPosted = false;
}

void RaiseClockRate(TTimerHandle& h, bool raise) {
    if (raise && !h.RaisedClockRate)
        h.RaisedClockRate = TimerSystem().BeginPeriod(1) == TIMERR_NOERROR;
    else if (!raise && h.RaisedClockRate) {
        TimerSystem().EndPeriod(1);
        h.RaisedClockRate = false;
    }
}

void CloseTimer(TTimerHandle& h) {
    if (h.Timer)
        ::CloseHandle(h.Timer);
    h.Timer = nullptr;
}

// This kind of timer does not run here: the next one is tried.
void Refuse(TTimerHandle& h) {
    if (h.HighResolution)
        h.HighResolutionRefused = true;
    else
        h.WaitableRefused = true;
}

// Stops every source of ticks and drops a tick already waiting, so that
// nothing of a period that ended arrives later.
void StopTicks(TTimerHandle& h) {
    if (h.Wait) {
        ::UnregisterWaitEx(h.Wait, INVALID_HANDLE_VALUE); // returns once a call under way has ended
        h.Wait = nullptr;
    }
    if (h.Timer) {
        if (TimerSystem().CancelWaitableTimer(h.Timer))
            ::WaitForSingleObject(h.Timer, 0); // an expiry not yet taken
        else
            CloseTimer(h); // one that will not stop is not used again
    }
    if (h.WindowTimerSet)
        TimerSystem().KillTimer(h.Window, kWindowTimerId);
    h.WindowTimerSet = false;
    MSG msg;
    while (h.Window && ::PeekMessageW(&msg, h.Window, kTickMessage, kTickMessage, PM_REMOVE | PM_QS_POSTMESSAGE)) {
    }
    while (h.Window && ::PeekMessageW(&msg, h.Window, WM_TIMER, WM_TIMER, PM_REMOVE | PM_QS_POSTMESSAGE)) {
    }
    h.TickPosted = false;
    h.Path = tpStopped;
}

// Starts the ticks on the best kind of timer the system runs; false when
// none runs.
bool StartTicks(TTimerHandle& h, unsigned interval) {
    if (!h.Window)
        return false;
    const LONG period = LONG(std::min<unsigned>(interval, 0x7fffffffu));
    LARGE_INTEGER due{};
    due.QuadPart = -10000LL * period; // relative, in 100 ns
    while (!h.WaitableRefused) {
        if (!h.Timer) {
            const DWORD flags = h.HighResolutionRefused ? 0 : CREATE_WAITABLE_TIMER_HIGH_RESOLUTION;
            h.HighResolution = flags != 0;
            h.Timer = TimerSystem().CreateWaitableTimerExW(nullptr, nullptr, flags, TIMER_ALL_ACCESS);
            if (!h.Timer) {
                Refuse(h);
                continue;
            }
        }
        // An ordinary timer expires on system ticks: 1 ms apart while it runs.
        RaiseClockRate(h, !h.HighResolution);
        if (TimerSystem().SetWaitableTimer(h.Timer, &due, period, nullptr, nullptr, FALSE)) {
            if (::RegisterWaitForSingleObject(&h.Wait, h.Timer, TimerExpired, &h, INFINITE, WT_EXECUTEINWAITTHREAD)) {
                h.Path = h.HighResolution ? tpHighResolution : tpRaisedClock;
                return true;
            }
            h.Wait = nullptr;
            TimerSystem().CancelWaitableTimer(h.Timer);
        }
        CloseTimer(h);
        Refuse(h);
    }
    RaiseClockRate(h, true);
    h.WindowTimerSet = TimerSystem().SetTimer(h.Window, kWindowTimerId, UINT(period), nullptr) != 0;
    h.Path = h.WindowTimerSet ? tpWindowTimer : tpStopped;
    return h.WindowTimerSet;
}

} // namespace

TTimerHandle::~TTimerHandle() {
    StopTicks(*this);
    CloseTimer(*this);
    RaiseClockRate(*this, false);
    if (Window)
        ::DestroyWindow(Window);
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
    FHandle->OnTick = [this] { Tick(); };
    FHandle->Window = MakeTickWindow(FHandle.get());
    Update();
}

TTimer::~TTimer() = default;

void TTimer::Update() {
    // A fresh period every time, as when the timer is set anew.
    StopTicks(*FHandle);
    const bool run = FEnabled && FInterval > 0 && StartTicks(*FHandle, FInterval);
    if (!run)
        RaiseClockRate(*FHandle, false);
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
