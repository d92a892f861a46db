#pragma once
// The program's millisecond counter, slowed down for tests on
// pseudo-terminals. The program's limits are sized for a unit that answers
// within a few milliseconds (50 ms for most replies); on a busy machine the
// scripted unit's thread or the test itself may be kept off the cores for
// longer than that, and a test on the real clock would then measure the
// scheduler, not the program. With the counter running `kSlowdown` times
// slower, a 50 ms limit lasts half a second of real time.
//
// The scripted unit's delays (FakeUnit) are in the program's milliseconds
// too, so a reply split 75 ms apart still misses a 50 ms limit and meets a
// 100 ms one; every ratio a test relies on stays as it was.
#include <cstdint>

namespace rig {

class SlowClock {
public:
    static constexpr std::uint32_t kSlowdown = 10;

    // Installs the slow counter for the object's lifetime (platform::SetTickSource).
    SlowClock();
    ~SlowClock();
    SlowClock(const SlowClock&) = delete;
    SlowClock& operator=(const SlowClock&) = delete;

    // Real milliseconds per program millisecond: kSlowdown while a SlowClock
    // is installed, else 1.
    static std::uint32_t Slowdown();
};

} // namespace rig
