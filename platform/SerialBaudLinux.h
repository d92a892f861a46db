#pragma once
// Line rates that termios has no constant for go through the kernel's
// arbitrary-rate request. Kept apart: <asm/termbits.h> clashes with <termios.h>.
#include <cstdint>

namespace platform::detail {

// Programs `bitsPerSecond` as both input and output rate of the open tty.
bool SetArbitraryBaudRate(int fd, std::uint32_t bitsPerSecond);

} // namespace platform::detail
