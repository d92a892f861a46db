/*
 * Keeps one process-wide pointer to the timer calls in use, where null stands for the system's own
 * table, so TimerSystem() has a table to return even before SetTimerSystem() is first called.
 */
#include "platform/vcl/TimerSystemWin32.h"

#include <timeapi.h>

#include <atomic>

namespace vcl::win32 {
namespace {

UINT WINAPI BeginPeriod(UINT ms) {
    return ::timeBeginPeriod(ms);
}
UINT WINAPI EndPeriod(UINT ms) {
    return ::timeEndPeriod(ms);
}

const TTimerSystem FSystemCalls{
    ::CreateWaitableTimerExW,
    ::SetWaitableTimer,
    ::CancelWaitableTimer,
    BeginPeriod,
    EndPeriod,
    ::SetTimer,
    ::KillTimer,
};
std::atomic<const TTimerSystem*> FTimerSystem{nullptr};

} // namespace

const TTimerSystem& TimerSystem() {
    // Read once into a local, so the null test and the dereference see the same pointer even if
    // another thread swaps it in between.
    const TTimerSystem* calls = FTimerSystem.load(std::memory_order_relaxed);
    return calls ? *calls : FSystemCalls;
}

void SetTimerSystem(const TTimerSystem* calls) {
    FTimerSystem.store(calls);
}

const TTimerSystem& SystemTimerCalls() {
    return FSystemCalls;
}

} // namespace vcl::win32
