// The plain wait on POSIX: poll() on the descriptor until its deadline.
#include "Wait.h"

#include <poll.h>

namespace platform {

void SystemWait(TWaitable waitable, std::uint32_t timeoutMs) {
    pollfd watch{int(waitable), POLLIN, 0};
    ::poll(waitable >= 0 ? &watch : nullptr, waitable >= 0 ? 1 : 0, int(timeoutMs));
}

bool SystemSignalled(TWaitable waitable) {
    pollfd watch{int(waitable), POLLIN, 0};
    return waitable >= 0 && ::poll(&watch, 1, 0) > 0 && (watch.revents & POLLIN) != 0;
}

} // namespace platform
