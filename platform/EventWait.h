#pragma once
// Waiting inside the platform layer without stopping the window.
#include <cstdint>

namespace platform::detail {

// Sleeps until `fd` is readable (pass -1 for no descriptor), a window event
// arrives, or `timeoutMs` pass; the window events it wakes for are processed.
void WaitForFdOrMessages(int fd, std::uint32_t timeoutMs);

} // namespace platform::detail
