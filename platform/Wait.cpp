#include "Wait.h"

namespace platform {
namespace {
const TWaitHook* FHook = nullptr;
TWaitable FStopSignal = NO_WAITABLE;
} // namespace

void ProcessMessages() {
    if (FHook)
        FHook->ProcessMessages();
}

void WaitForSignalOrMessages(TWaitable waitable, std::uint32_t timeoutMs) {
    if (FHook)
        FHook->WaitForSignalOrMessages(waitable, timeoutMs);
    else if (timeoutMs != 0)
        SystemWait(waitable, timeoutMs);
}

void ForgetWaitable(TWaitable waitable) {
    // Without a message loop no handler runs inside a wait, so no wait can
    // outlive what it watches.
    if (FHook)
        FHook->ForgetWaitable(waitable);
}

void SetWaitHook(const TWaitHook* hook) {
    FHook = hook;
}

void SetStopSignal(TWaitable signal) {
    FStopSignal = signal;
}

TWaitable StopSignal() {
    return FStopSignal;
}

bool StopSignalled() {
    return FStopSignal != NO_WAITABLE && SystemSignalled(FStopSignal);
}

} // namespace platform
