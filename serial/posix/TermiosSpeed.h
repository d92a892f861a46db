#pragma once
// termios speed constants by bits per second.
#include <cstdint>
#include <termios.h>

namespace platform::detail {

// The termios constant for `rate`, or B0 when termios has none (such rates
// go through SetArbitraryBaudRate after the rest of the settings).
speed_t StandardSpeed(std::uint32_t rate);

} // namespace platform::detail
