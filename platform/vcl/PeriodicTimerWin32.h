#pragma once
// The periodic timer that the window's poll timer runs on, on its own: its
// ticks come as messages to a message-only window, so that every message
// loop delivers them, the program's and the loops the system runs while a
// window is dragged or sized, a menu is open or a message box is up. It
// needs no more than kernel32, user32 and winmm, so that qm5ctl's self-test
// measures this very timer without loading the window controls.
#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>

namespace vcl {

// How a running timer's ticks come, best first.
enum TTimerPath {
    tpStopped,
    tpHighResolution, // a periodic high-resolution waitable timer
    tpRaisedClock,    // a periodic waitable timer, on system ticks
    tpWindowTimer,    // SetTimer: no waitable timer runs
};
// On every path the system tick is raised to 1 ms while the timer runs, for
// the waits of its ticks.

namespace win32 {

class TPeriodicTimer {
public:
    // `onTick` runs at each tick on the thread that made the timer. A tick
    // that falls due while it runs (it may process messages) is dropped,
    // never nested. It may delete the timer.
    explicit TPeriodicTimer(std::function<void()> onTick);
    ~TPeriodicTimer();
    TPeriodicTimer(const TPeriodicTimer&) = delete;
    TPeriodicTimer& operator=(const TPeriodicTimer&) = delete;

    // Starts a fresh period of `intervalMs` (0: stops) on the best kind of
    // timer the system runs; nothing of an earlier period arrives after it.
    // False when no kind runs.
    bool Start(unsigned intervalMs);
    // Stops the ticks, drops one already queued and gives the system tick
    // back.
    void Stop();

    TTimerPath Path() const { return FPath; }
    // The message-only window the ticks come to.
    HWND Window() const { return FWindow; }

private:
    static LRESULT CALLBACK WindowProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);
    static void CALLBACK Expired(void* context, BOOLEAN);
    void Tick();
    void StopTicks();
    bool StartTicks(unsigned intervalMs);
    void RaiseClockRate(bool raise);
    void CloseTimer();
    void Refuse();

    std::function<void()> FOnTick;
    HWND FWindow = nullptr;
    HANDLE FTimer = nullptr; // the waitable timer, while there is one
    HANDLE FWait = nullptr;  // the system's wait on it, while it runs
    bool FHighResolution = false;
    // What the system refused: not asked again for this timer.
    bool FHighResolutionRefused = false;
    bool FWaitableRefused = false;
    bool FWindowTimerSet = false;
    bool FRaisedClockRate = false;
    TTimerPath FPath = tpStopped;
    // A tick is in the queue: at most one waits there.
    std::atomic<bool> FTickPosted{false};
    bool FInTick = false;
    // False once the timer is gone; a tick whose handler deleted it looks.
    std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
};

} // namespace win32
} // namespace vcl
