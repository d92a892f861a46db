// Where COM names lead on Linux: the user's port map, else the on-board ports.
#include "platform/PortMap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets or clears an environment variable for one test and restores it after.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedVariable() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

} // namespace

TEST(PortMap, ComNamesAndDevicePaths) {
    EXPECT_EQ(platform::ComPortNumber("\\\\.\\COM3"), 3u);
    EXPECT_EQ(platform::ComPortNumber("\\\\.\\COM17"), 17u);
    for (const char* notCom :
         {"COM3", "\\\\.\\COM", "\\\\.\\COM0", "\\\\.\\COM03", "\\\\.\\COM3x", "/dev/ttyS2", "\\\\.\\COM256"})
        EXPECT_FALSE(platform::ComPortNumber(notCom).has_value()) << notCom;
    EXPECT_EQ(platform::ResolvePortName("/dev/ttyUSB0"), "/dev/ttyUSB0");
}

TEST(PortMap, LivesInTheUsersOwnConfigurationFolderOrNowhere) {
    {
        ScopedVariable config("XDG_CONFIG_HOME", "/nonexistent-qm5");
        EXPECT_EQ(platform::PortMapEntry(3), "/nonexistent-qm5/qm5-demo/ports/com3");
        EXPECT_EQ(platform::ResolvePortName("\\\\.\\COM3"), "/dev/ttyS2") << "no link: the on-board port";
    }
    {
        ScopedVariable config("XDG_CONFIG_HOME", nullptr);
        ScopedVariable home("HOME", "/home/someone");
        EXPECT_EQ(platform::PortMapDirectory(), "/home/someone/.config/qm5-demo/ports");
    }
    // Without a folder of the user's own there is no map at all: a shared
    // fallback such as /tmp would let another user plant a link there.
    for (const char* home : {static_cast<const char*>(nullptr), "", "relative/home"}) {
        ScopedVariable config("XDG_CONFIG_HOME", nullptr);
        ScopedVariable homeVariable("HOME", home);
        EXPECT_EQ(platform::PortMapDirectory(), "") << (home ? home : "(unset)");
        EXPECT_EQ(platform::PortMapEntry(3), "");
        EXPECT_EQ(platform::ResolvePortName("\\\\.\\COM3"), "/dev/ttyS2");
    }
}
