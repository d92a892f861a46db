#pragma once
// Mark and space parity: a Linux extension of termios that POSIX lacks.
#include <termios.h>

namespace platform::detail {

// With PARENB, the parity bit is fixed: mark with PARODD, space without.
inline constexpr tcflag_t kMarkSpaceParity = CMSPAR;

} // namespace platform::detail
