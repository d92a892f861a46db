// The timer on Win32: the program's periodic timer (PeriodicTimerWin32.h),
// whose ticks come through every message loop, the system's own included.
#include "platform/vcl/ExtCtrls.h"
#include "platform/vcl/Win32Handles.h"

namespace vcl {

std::unique_ptr<TTimerHandle, TTimer::HandleDelete> TTimer::NewHandle() {
    return std::unique_ptr<TTimerHandle, HandleDelete>(new TTimerHandle([this] { Tick(); }));
}

void TTimer::HandleDelete::operator()(TTimerHandle* handle) const {
    delete handle;
}

void TTimer::Update() {
    // A fresh period every time, as when the timer is set anew.
    FHandle->Start(FEnabled ? FInterval : 0);
}

// A tick due while the handler runs never gets here: the periodic timer
// drops it. The handler's waits leave the mouse and keys queued: a drag or a
// menu begun meanwhile starts after the tick, and the ticks go on in its loop.
void TTimer::Tick() {
    if (FEnabled) {
        win32::TInputHeld held;
        FireEvent(OnTimer, this);
    }
}

} // namespace vcl
