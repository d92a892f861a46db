#pragma once
// The system timer the window's poll timer runs on, on its own, for code
// that runs it without the window layer (qm5ctl selftest, which must not
// load the GUI libraries): a periodic waitable timer, high-resolution where
// the system has such timers (Windows 10 1803 and later), otherwise with the
// system tick raised to 1 ms while it runs. The message loop's waits watch
// it once it is given to win32::AddWaitHandler.
#include <windows.h>

#include <cstdint>
#include <functional>

namespace vcl::win32 {

class TPollTimer {
public:
    TPollTimer();
    ~TPollTimer();
    TPollTimer(const TPollTimer&) = delete;
    TPollTimer& operator=(const TPollTimer&) = delete;

    // Starts a fresh period of `periodMs` (0: stops), dropping a tick that
    // was due but not yet taken.
    void Start(std::uint32_t periodMs);
    void Stop() { Start(0); }

    HANDLE Handle() const { return FTimer; } // nullptr when none could be made
    bool HighResolution() const { return FHighResolution; }

private:
    HANDLE FTimer = nullptr;
    bool FHighResolution = false;
    bool FRaisedClockRate = false;
};

// Handles that the message loop's waits watch besides messages, each with
// what runs when it is signalled (the poll timer's waitable timer).
void AddWaitHandler(HANDLE handle, std::function<void()> onSignal);
void RemoveWaitHandler(HANDLE handle);

} // namespace vcl::win32
