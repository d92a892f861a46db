// The wait of the serial layer without a window: the guest program has no
// event loop, so a wait is a plain poll() on the port until its deadline.
#include "platform/EventWait.h"
#include "platform/Messages.h"

#include <poll.h>

namespace platform {

void ProcessMessages() {}

namespace detail {

void WaitForFdOrMessages(int fd, std::uint32_t timeoutMs) {
    if (timeoutMs == 0)
        return;
    pollfd watch{fd, POLLIN, 0};
    ::poll(fd >= 0 ? &watch : nullptr, fd >= 0 ? 1 : 0, int(timeoutMs));
}

// No handler runs inside a wait here, so no wait can outlive its descriptor.
void ForgetFd(int) {}

} // namespace detail
} // namespace platform
