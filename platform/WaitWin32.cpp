// The plain wait on Windows: a console program has no window messages to
// process, so it waits on the event alone.
#include "Wait.h"

#include <windows.h>

namespace platform {

void SystemWait(TWaitable waitable, std::uint32_t timeoutMs) {
    if (waitable != NO_WAITABLE) {
        // A handle closed under us fails at once: sleep out the deadline
        // instead, so that the caller's loop does not spin.
        if (::WaitForSingleObject(reinterpret_cast<HANDLE>(waitable), timeoutMs) != WAIT_FAILED)
            return;
    }
    ::Sleep(timeoutMs);
}

bool SystemSignalled(TWaitable waitable) {
    return waitable != NO_WAITABLE &&
           ::WaitForSingleObject(reinterpret_cast<HANDLE>(waitable), 0) == WAIT_OBJECT_0;
}

} // namespace platform
