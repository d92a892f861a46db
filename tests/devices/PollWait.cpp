// The wait of the serial layer without a window: the guest program has no
// event loop, so a wait is a plain poll() on the port until its deadline.
#include "platform/vcl/Messages.h"

#include <poll.h>

namespace vcl {

void ProcessMessages() {}

void WaitForSignalOrMessages(TWaitable waitable, std::uint32_t timeoutMs) {
    if (timeoutMs == 0)
        return;
    pollfd watch{int(waitable), POLLIN, 0};
    ::poll(waitable >= 0 ? &watch : nullptr, waitable >= 0 ? 1 : 0, int(timeoutMs));
}

// No handler runs inside a wait here, so no wait can outlive its descriptor.
void ForgetWaitable(TWaitable) {}

} // namespace vcl
