#include "serial/win32/CommWatch.h"

#include <algorithm>

namespace platform {

void TCommWatch::Wait(TSystem& system, std::uint32_t timeoutMs) {
    if (timeoutMs == 0)
        return;
    // A watch that completes at once with nothing new was only history:
    // re-armed at once, it sleeps until the next character.
    while (!FBroken && !FArmed) {
        const TArmResult armed = system.Arm();
        if (armed == arPending)
            FArmed = true;
        else if (armed == arRefused)
            FBroken = true;
        else if (Woke(system))
            return; // input came since the last look: no sleep
    }
    if (FBroken) {
        system.Sleep(std::min(timeoutMs, kStepMs));
        return;
    }
    if (system.SleepOnWatch(timeoutMs) != srFired)
        return; // a handler may have closed the port, and this watch with it
    FArmed = false;
    Woke(system); // with nothing new, the next wait re-arms at once
}

bool TCommWatch::Woke(TSystem& system) {
    if (system.InputGrew()) {
        FStaleInARow = 0;
        return true;
    }
    if (++FStaleInARow >= kStaleLimit)
        FBroken = true;
    return false;
}

} // namespace platform
