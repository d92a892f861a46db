/*
 * Settings travel as a whole termios2, read with TCGETS2 and written back with TCSETS2, so fields
 * nobody changes keep their values. On false, errno still holds the ioctl's error.
 */
#include "serial/posix/KernelLineLinux.h"

#include <asm/termbits.h>
#include <cstring>
#include <sys/ioctl.h>

namespace platform::detail {

bool SetArbitraryBaudRate(int fd, std::uint32_t bitsPerSecond) {
    struct termios2 settings {};
    if (::ioctl(fd, TCGETS2, &settings) != 0)
        return false;
    // The old rate codes must go first, the input one IBSHIFT bits higher: a leftover B9600 (octal
    // 15) or'ed with BOTHER (octal 10000) would give octal 10015, the code of another rate.
    settings.c_cflag &= ~tcflag_t(CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    settings.c_ispeed = bitsPerSecond;
    settings.c_ospeed = bitsPerSecond;
    return ::ioctl(fd, TCSETS2, &settings) == 0;
}

} // namespace platform::detail

namespace platform::detail {

bool ReadBaudRate(int fd, std::uint32_t& bitsPerSecond) {
    struct termios2 settings {};
    if (::ioctl(fd, TCGETS2, &settings) != 0)
        return false;
    bitsPerSecond = settings.c_ospeed;
    return true;
}

} // namespace platform::detail

namespace platform::detail {

static_assert(sizeof(termios2) <= sizeof(TKernelLineSettings::Raw));

bool SaveLineSettings(int fd, TKernelLineSettings& saved) {
    struct termios2 settings {};
    if (::ioctl(fd, TCGETS2, &settings) != 0)
        return false;
    std::memcpy(saved.Raw, &settings, sizeof settings);
    return true;
}

bool RestoreLineSettings(int fd, const TKernelLineSettings& saved) {
    struct termios2 settings {};
    std::memcpy(&settings, saved.Raw, sizeof settings);
    return ::ioctl(fd, TCSETS2, &settings) == 0;
}

// Edits only the saved copy, which a successful SaveLineSettings() must have filled; the tty
// itself changes when RestoreLineSettings() writes it back.
void DropLocalEcho(TKernelLineSettings& saved) {
    struct termios2 settings {};
    std::memcpy(&settings, saved.Raw, sizeof settings);
    settings.c_lflag &= ~tcflag_t(ECHO | ECHONL);
    std::memcpy(saved.Raw, &settings, sizeof settings);
}

} // namespace platform::detail
