// The tick counter on Windows: milliseconds of the performance counter,
// which, unlike GetTickCount() with its 10-16 ms steps, counts every
// millisecond, so a 50 ms limit is 50 ms and not anything up to 66.
#include "Clock.h"

#include <windows.h>

namespace platform {

std::uint64_t SystemMicros() {
    static const std::uint64_t frequency = [] {
        LARGE_INTEGER f{};
        ::QueryPerformanceFrequency(&f);
        return std::uint64_t(f.QuadPart);
    }();
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    const std::uint64_t count = std::uint64_t(now.QuadPart);
    // Whole seconds and the rest apart, so the product cannot overflow.
    return count / frequency * 1000000u + count % frequency * 1000000u / frequency;
}

std::uint32_t SystemTicks() {
    return static_cast<std::uint32_t>(SystemMicros() / 1000u);
}

} // namespace platform
