#pragma once
// The millisecond tick counter that every timeout of the program counts in.
// It wraps after 2^32 ms; elapsed times are unsigned differences, so the wrap
// does not disturb them.
#include <cstdint>

namespace platform {

std::uint32_t GetTickCount();

// Milliseconds since `start`, correct across the counter's wrap-around.
inline std::uint32_t TicksSince(std::uint32_t start) {
    return GetTickCount() - start;
}

// A limit of `limitMs` counts as passed only once more than that has elapsed.
inline bool LimitPassed(std::uint32_t start, std::uint32_t limitMs) {
    return TicksSince(start) > limitMs;
}

// Tests replace the counter with a clock of their own; nullptr restores the
// system's monotonic clock.
using TTickSource = std::uint32_t (*)();
void SetTickSource(TTickSource source);

// The system's own monotonic millisecond counter, one per system
// (ClockPosix.cpp, ClockWin32.cpp), whatever the tick source.
std::uint32_t SystemTicks();

// The same clock in microseconds, for measuring (qm5ctl's selftest).
std::uint64_t SystemMicros();

} // namespace platform
