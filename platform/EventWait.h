#pragma once
// Waiting inside the platform layer without stopping the window.
#include <cstdint>

namespace platform::detail {

// Sleeps until `fd` is readable (pass -1 for no descriptor), a window event
// arrives, or `timeoutMs` pass; the window events it wakes for are processed.
void WaitForFdOrMessages(int fd, std::uint32_t timeoutMs);

// Stops every wait that is in progress (further up the stack, a handler
// runs nested inside it) from watching `fd`; called before `fd` is closed.
void ForgetFd(int fd);

} // namespace platform::detail
