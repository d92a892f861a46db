/*
 * Checks tick arithmetic on a counter set by hand, and the way from COM names to Linux device
 * paths. The tick source and the environment belong to the whole process, so the first test puts
 * the real source back, and the second sets the variables it depends on.
 */
#include "platform/Clock.h"
#include "platform/PortMap.h"

#include <gtest/gtest.h>

#include <cstdlib>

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
    // Unsigned subtraction carries over the wrap: 16 ticks up to zero and 32 after it make 0x30.
    fakeNow = 0x00000020u; // wrapped
    EXPECT_EQ(platform::TicksSince(start), 0x30u);
    fakeNow = start + 50;
    EXPECT_FALSE(platform::LimitPassed(start, 50)) << "exactly the limit has not passed it";
    fakeNow = start + 51;
    EXPECT_TRUE(platform::LimitPassed(start, 50));
    platform::SetTickSource(nullptr);
    std::uint32_t a = platform::GetTickCount();
    EXPECT_LT(platform::GetTickCount() - a, 1000u);
}

TEST(PortMap, ComNamesAndDevicePaths) {
    EXPECT_EQ(platform::ComPortNumber("\\\\.\\COM3"), 3u);
    EXPECT_EQ(platform::ComPortNumber("\\\\.\\COM17"), 17u);
    // Refused are a missing prefix, a missing number, 0, a leading zero, trailing text, another
    // kind of path and 256.
    for (const char* notCom :
         {"COM3", "\\\\.\\COM", "\\\\.\\COM0", "\\\\.\\COM03", "\\\\.\\COM3x", "/dev/ttyS2", "\\\\.\\COM256"})
        EXPECT_FALSE(platform::ComPortNumber(notCom).has_value()) << notCom;

    ::setenv("XDG_CONFIG_HOME", "/nonexistent-qm5", 1);
    EXPECT_EQ(platform::PortMapEntry(3), "/nonexistent-qm5/qm5-demo/ports/com3");
    // COM numbers start at 1 and ttyS at 0, so COM3 falls back to ttyS2.
    EXPECT_EQ(platform::ResolvePortName("\\\\.\\COM3"), "/dev/ttyS2") << "no link: the on-board port";
    EXPECT_EQ(platform::ResolvePortName("/dev/ttyUSB0"), "/dev/ttyUSB0");
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", "/home/someone", 1);
    // Without XDG_CONFIG_HOME the directory is found under HOME, in .config.
    EXPECT_EQ(platform::PortMapDirectory(), "/home/someone/.config/qm5-demo/ports");
}
