#pragma once
// Line rates that termios has no constant for go through the kernel's
// arbitrary-rate request. Kept apart: <asm/termbits.h> clashes with <termios.h>.
#include <cstdint>

namespace platform::detail {

// Programs `bitsPerSecond` as both input and output rate of the open tty.
bool SetArbitraryBaudRate(int fd, std::uint32_t bitsPerSecond);

// The output rate the tty runs at, in bits per second, as the kernel reports
// it (the rate it kept when it refused the one asked for).
bool ReadBaudRate(int fd, std::uint32_t& bitsPerSecond);

// A tty's complete settings as the kernel keeps them, arbitrary rates
// included, to be put back as they were.
struct TKernelLineSettings {
    alignas(8) unsigned char Raw[64];
};
bool SaveLineSettings(int fd, TKernelLineSettings& saved);
bool RestoreLineSettings(int fd, const TKernelLineSettings& saved);
// The same settings without local echo (ECHO, and ECHONL, which echoes line
// feeds without it): what arrives once nobody reads the tty is not sent back
// to where it came from.
void DropLocalEcho(TKernelLineSettings& settings);

} // namespace platform::detail
