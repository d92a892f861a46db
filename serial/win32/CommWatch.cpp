#include "serial/win32/CommWatch.h"

#include <algorithm>
#include <cstring>

namespace platform {

void TCommWatch::Wait(TSystem& system, std::uint32_t timeoutMs) {
    if (timeoutMs == 0)
        return;
    // A read that ends at once with nothing is started again at once; it
    // then sleeps until the next byte.
    while (!FBroken && !FArmed && FHeld + kReadBytes <= kHeldBytes) {
        TReadEnd end;
        const TArmResult armed = system.Arm(FBuffer + FHeld, end);
        if (armed == arPending)
            FArmed = true;
        else if (armed == arRefused)
            FBroken = true;
        else if (Took(system, end))
            return; // input came since the last look: no sleep
    }
    if (!FArmed) { // given up, or no room for another byte
        system.Sleep(std::min(timeoutMs, kStepMs));
        return;
    }
    TReadEnd end;
    if (system.SleepOnWatch(timeoutMs, end) != srFired)
        return; // a handler may have closed the port, and this watch with it
    FArmed = false;
    Took(system, end); // with nothing, the next wait starts it again
}

bool TCommWatch::Took(TSystem& system, const TReadEnd& end) {
    if (end.Took > 0 || end.AtLimit) {
        FHeld += std::min(end.Took, kReadBytes);
        FStaleInARow = 0;
        return end.Took > 0;
    }
    if (system.InputGrew()) {
        FStaleInARow = 0;
        return true;
    }
    if (++FStaleInARow >= kStaleLimit)
        FBroken = true;
    return false;
}

void TCommWatch::Ended(const TReadEnd& end, bool cancelled) {
    FArmed = false;
    if (end.Took > 0 || end.AtLimit) {
        FHeld += std::min(end.Took, kReadBytes);
        FStaleInARow = 0;
    } else if (!cancelled && ++FStaleInARow >= kStaleLimit) {
        FBroken = true;
    }
}

std::uint32_t TCommWatch::TakeHeld(std::uint8_t* out, std::uint32_t size) {
    const std::uint32_t n = std::min(size, FHeld);
    std::memcpy(out, FBuffer, n);
    std::memmove(FBuffer, FBuffer + n, FHeld - n);
    FHeld -= n;
    return n;
}

} // namespace platform
