// Where COM names lead on Linux: the user's port map, else the on-board ports.
#include "ports/PortMap.h"
#include "serial/SerialIo.h"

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

// The driver's names and what people type, each read into one port name.
TEST(PortMap, ComNamesAndDevicePaths) {
    using platform::TPortName;
    EXPECT_EQ(TPortName::FromSystemName("\\\\.\\COM3").Com, 3u);
    EXPECT_EQ(TPortName::FromSystemName("\\\\.\\COM17").Com, 17u);
    EXPECT_EQ(TPortName::FromSystemName("\\\\.\\COM255").SystemName(), "\\\\.\\COM255")
        << "a name goes back as it came";
    for (const char* notCom :
         {"COM3", "\\\\.\\COM", "\\\\.\\COM0", "\\\\.\\COM03", "\\\\.\\COM3x", "/dev/ttyS2", "\\\\.\\COM256"}) {
        const TPortName name = TPortName::FromSystemName(notCom);
        EXPECT_FALSE(name.IsCom()) << notCom;
        EXPECT_EQ(name.SystemName(), notCom) << "a device path, as it stands";
    }
    EXPECT_EQ(platform::ResolvePortName(TPortName::FromSystemName("/dev/ttyUSB0")), "/dev/ttyUSB0");

    const struct {
        const char* Text;
        unsigned Com;      // 0: a device path
        bool Valid = true; // neither a COM name nor a path
    } typed[] = {{"COM3", 3},        {"com12", 12},        {"Com255", 255},   {"/dev/ttyUSB0", 0}, {"\\\\.\\CNCA0", 0},
                 {"COM0", 0, false}, {"COM256", 0, false}, {"COM", 0, false}, {"LPT1", 0, false},  {"", 0, false},
                 {"C:\\ports\\a", 0},  {"foo://x", 0, false}, {"Foo+1.x://dev/x", 0, false}};
    for (const auto& c : typed) {
        const std::optional<TPortName> name = TPortName::FromUserText(c.Text);
        ASSERT_EQ(name.has_value(), c.Valid) << c.Text;
        if (name) {
            EXPECT_EQ(name->Com, c.Com) << c.Text;
        }
    }
    EXPECT_EQ(TPortName::FromUserText("com7")->SystemName(), "\\\\.\\COM7");
    // The driver's name with a scheme no kind has is no port at all, not a
    // device path to try.
    EXPECT_EQ(TPortName::FromSystemName("foo://x").Kind, nullptr);
    EXPECT_NE(TPortName::FromSystemName("/dev/ttyUSB0").Kind, nullptr);
    platform::TOpenError error;
    EXPECT_EQ(platform::SystemSerialIo().Open("foo://x", error), nullptr);
    EXPECT_EQ(error.Kind, platform::TOpenFailure::Missing);
    EXPECT_NE(error.SystemText.find("rfc2217://host:port"), std::string::npos) << error.SystemText;
}

TEST(PortMap, LivesInTheUsersOwnConfigurationFolderOrNowhere) {
    {
        ScopedVariable config("XDG_CONFIG_HOME", "/nonexistent-qm5");
        EXPECT_EQ(platform::PortMapEntry(3), "/nonexistent-qm5/qm5-demo/ports/com3");
        EXPECT_EQ(platform::ResolvePortName(platform::TPortName::OfCom(3)), "/dev/ttyS2")
            << "no link: the on-board port";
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
        EXPECT_EQ(platform::ResolvePortName(platform::TPortName::OfCom(3)), "/dev/ttyS2");
    }
}
