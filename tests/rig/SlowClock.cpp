/*
 * Makes the platform's counter advance one tick per kSlowdown real milliseconds while at least one
 * SlowClock exists. The first object installs the slow source and the last puts the default back;
 * those between only count.
 */
#include "SlowClock.h"

#include "platform/Clock.h"

#include <atomic>
#include <chrono>

namespace rig {
namespace {
using Steady = std::chrono::steady_clock;

std::atomic<int> installed{0};
Steady::time_point origin;
std::uint32_t originTicks = 0;

std::uint32_t SlowTicks() {
    auto real = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - origin).count();
    // 500 real milliseconds add 50 ticks.
    return originTicks + std::uint32_t(std::uint64_t(real) / SlowClock::kSlowdown);
}
} // namespace

SlowClock::SlowClock() {
    if (installed.fetch_add(1) == 0) {
        // Read before the source changes, so the slow count goes on from the current tick.
        originTicks = platform::GetTickCount();
        origin = Steady::now();
        platform::SetTickSource(SlowTicks);
    }
}

SlowClock::~SlowClock() {
    if (installed.fetch_sub(1) == 1)
        platform::SetTickSource(nullptr);
}

std::uint32_t SlowClock::Slowdown() {
    return installed.load() > 0 ? kSlowdown : 1;
}

} // namespace rig
