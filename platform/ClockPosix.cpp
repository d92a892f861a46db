#include "Clock.h"

#include <atomic>
#include <time.h>

namespace platform {
namespace {
std::atomic<TTickSource> FTickSource{nullptr};

std::uint32_t SystemTicks() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t ms = std::uint64_t(now.tv_sec) * 1000u + std::uint64_t(now.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms);
}
} // namespace

std::uint32_t GetTickCount() {
    TTickSource source = FTickSource.load(std::memory_order_relaxed);
    return source ? source() : SystemTicks();
}

void SetTickSource(TTickSource source) {
    FTickSource.store(source);
}

} // namespace platform
