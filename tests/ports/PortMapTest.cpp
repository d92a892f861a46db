// Where COM names lead on Linux: the user's port map, else the on-board ports.
#include "ports/PortMap.h"
#include "ports/PortAssign.h"
#include "serial/SerialIo.h"

#include "FakeUnit.h"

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
    } typed[] = {{"COM3", 3},
                 {"com12", 12},
                 {"Com255", 255},
                 {"/dev/ttyUSB0", 0},
                 {"\\\\.\\CNCA0", 0},
                 {"COM0", 0, false},
                 {"COM256", 0, false},
                 {"COM", 0, false},
                 {"LPT1", 0, false},
                 {"", 0, false},
                 {"C:\\ports\\a", 0},
                 {"foo://x", 0, false},
                 {"Foo+1.x://dev/x", 0, false}};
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

// What an entry's text says, as an editor may have saved it: one port name,
// or why it is none (which names the kinds there are).
TEST(PortMap, AnEntrysTextIsOnePortNameOrSaysWhyNot) {
    using namespace std::string_literals;
    const struct {
        std::string Bytes;
        std::string System; // the port it names; "" when none
        std::string Why;    // part of the problem
    } cases[] = {
        {"rfc2217://bench-pc:4001\r\n", "rfc2217://bench-pc:4001", ""},
        {"\xEF\xBB\xBF com12 \r\n", "\\\\.\\COM12", ""}, // Notepad's mark, cmd's echo space
        {"\xFF\xFE"
         "C\0O\0M\0"
         "3\0\r\0\n\0"s,
         "\\\\.\\COM3", ""}, // PowerShell's UTF-16
        {"", "", "is empty"},
        {" \r\n", "", "is empty"},
        {"COM3\nCOM4\n", "", "more than one line"},
        {"\x7F"
         "ELF\x02\x01\x01\0"s,
         "", "not a port name but other data ('\\x7FELF\\x02\\x01\\x01\\x00')"},
        {"\xFF\xFE"
         "C\0\x01\x04"s,
         "", "other data"},
        {"foo://bench-pc:4001", "", "names no port ('foo://bench-pc:4001'): it wants COM1 to COM255"},
        {"rfc2217://bench-pc", "", "network port rfc2217://host:port"},
        {"LPT1", "", "names no port ('LPT1')"},
        {std::string(5000, 'a'), "", "over 1024 bytes"},
    };
    for (const auto& c : cases) {
        std::string problem;
        const std::optional<platform::TPortName> name = platform::ReadPortMapText(c.Bytes, problem);
        EXPECT_EQ(name ? name->SystemName() : "", c.System) << c.Bytes;
        if (!c.Why.empty()) {
            EXPECT_NE(problem.find(c.Why), std::string::npos) << problem;
        }
        EXPECT_LT(problem.size(), 300u) << "a long entry is not repeated whole";
    }
}

// A link whose text has a scheme that no kind has leads nowhere: the open,
// the failure line, the port list and the hint say which entry and why, and
// the number is not taken for the on-board port.
TEST(PortMap, AnEntryThatNamesNoPortSaysWhichAndWhy) {
    rig::ScopedPortMap map;
    map.Link(8, "foo://bench-pc:4001");
    const std::string entry = platform::PortMapEntry(8);
    platform::TOpenError error;
    EXPECT_EQ(platform::SystemSerialIo().Open("\\\\.\\COM8", error), nullptr);
    EXPECT_EQ(error.Kind, platform::TOpenFailure::BadMapEntry);
    const std::string line = platform::OpenFailureLine("COM8", platform::TPortName::OfCom(8), error, "");
    EXPECT_EQ(line, "cannot open COM8 (" + entry +
                        "): the port map entry names no port ('foo://bench-pc:4001'): it wants " +
                        "COM1 to COM255, a device path such as /dev/ttyUSB0 or a network port rfc2217://host:port");
    EXPECT_EQ(platform::ResolvePortName(platform::TPortName::OfCom(8)), entry);
    const platform::TPortRow row = platform::ListPorts()[7];
    EXPECT_FALSE(row.Present);
    EXPECT_NE(row.Reason.find("names no port"), std::string::npos) << row.Reason;
    EXPECT_NE(platform::DescribePort(8).find("names no port"), std::string::npos) << platform::DescribePort(8);
}
