/*
 * Drives the tick counter from a hand-set variable to check elapsed time and limits across the
 * 32-bit wrap, then removes that source.
 */
#include "platform/Clock.h"

#include <gtest/gtest.h>

namespace {
std::uint32_t fakeNow = 0;
std::uint32_t FakeTicks() {
    return fakeNow;
}
} // namespace

TEST(TickCounter, ElapsedTimeSurvivesTheWrapAndLimitsAreStrict) {
    platform::SetTickSource(FakeTicks);
    fakeNow = 0xFFFFFFF0u;
    std::uint32_t start = platform::GetTickCount();
    // 16 ticks up to the wrap and 32 after it make 0x30.
    fakeNow = 0x00000020u; // wrapped
    EXPECT_EQ(platform::TicksSince(start), 0x30u);
    // This sum wraps too, to 0x22, so the limit checks also cross zero.
    fakeNow = start + 50;
    EXPECT_FALSE(platform::LimitPassed(start, 50)) << "exactly the limit has not passed it";
    fakeNow = start + 51;
    EXPECT_TRUE(platform::LimitPassed(start, 50));
    platform::SetTickSource(nullptr);
    std::uint32_t a = platform::GetTickCount();
    // Unsigned subtraction keeps the difference small even if the counter wraps between the two
    // reads.
    EXPECT_LT(platform::GetTickCount() - a, 1000u);
}
