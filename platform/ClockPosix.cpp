/*
 * Turns the monotonic clock into microseconds and into 32-bit milliseconds, which wrap to zero
 * after about 49.7 days.
 */
#include "Clock.h"

#include <time.h>

namespace platform {

std::uint64_t SystemMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1000000u + std::uint64_t(now.tv_nsec) / 1000u;
}

std::uint32_t SystemTicks() {
    return static_cast<std::uint32_t>(SystemMicros() / 1000u);
}

} // namespace platform
