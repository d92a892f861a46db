/*
 * Hands out ticks from a replaceable source held in an atomic, falling back to SystemTicks while
 * it is null.
 */
#include "Clock.h"

#include <atomic>

namespace platform {
namespace {
std::atomic<TTickSource> FTickSource{nullptr};
} // namespace

std::uint32_t GetTickCount() {
    TTickSource source = FTickSource.load(std::memory_order_relaxed);
    return source ? source() : SystemTicks();
}

void SetTickSource(TTickSource source) {
    FTickSource.store(source);
}

} // namespace platform
