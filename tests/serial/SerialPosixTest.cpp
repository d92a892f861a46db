// The termios serial services on a pseudo-terminal: telling an empty port
// from one whose device went away, keeping the system's reason when a port
// cannot be opened or programmed, and leaving a port as it was found.
#include "serial/posix/SerialPortPosix.h"
#include "ChildProcess.h"
#include "FakeUnit.h"
#include "serial/posix/KernelLineLinux.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using platform::TOpenError;
using platform::TPosixSerialIo;
using platform::TPosixSerialPort;
using Kind = platform::TOpenFailure;

namespace {

// Reads until `want` bytes came or two seconds passed.
std::string ReadFor(TPosixSerialPort& port, std::size_t want) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
        char buf[16];
        std::uint32_t done = 0;
        port.Read(buf, sizeof buf, done);
        got.append(buf, done);
        if (done == 0)
            std::this_thread::sleep_for(2ms);
    }
    return got;
}

} // namespace

TEST(PosixSerial, EmptyReadIsNoHangUpButAClosedFarSideIs) {
    rig::FakeUnit unit;
    TPosixSerialIo io;
    TOpenError error;
    const auto port = io.OpenPort(unit.Path(), error);
    ASSERT_TRUE(port) << platform::OpenFailureText(error);
    ASSERT_TRUE(port->Program({})) << port->LastErrorText();

    // With VMIN = VTIME = 0 an empty tty reads 0 bytes, as a hung-up one does.
    char buf[4];
    std::uint32_t done = 99;
    port->Read(buf, sizeof buf, done);
    EXPECT_EQ(done, 0u);
    EXPECT_FALSE(port->Vanished()) << "an empty port is still there";

    unit.Send("ab");
    EXPECT_EQ(ReadFor(*port, 2), "ab") << "it still delivers";
    EXPECT_FALSE(port->Vanished());

    unit.HangUpNow();
    port->Read(buf, sizeof buf, done);
    EXPECT_EQ(done, 0u);
    EXPECT_TRUE(port->Vanished()) << "a hang-up is told by the poll, not by the 0";
}

TEST(PosixSerial, RefusedOpenOrSettingKeepsTheSystemsReason) {
    TPosixSerialIo io;
    TOpenError error;
    EXPECT_FALSE(io.OpenPort("/dev/does-not-exist-qm5", error));
    EXPECT_EQ(error.SystemText, std::strerror(ENOENT));
    EXPECT_EQ(error.Kind, Kind::Missing);
    EXPECT_EQ(error.Device, "/dev/does-not-exist-qm5");

    EXPECT_FALSE(io.OpenPort("/dev/null", error)) << "not a serial port";
    EXPECT_EQ(error.SystemText, std::strerror(ENOTTY));
    EXPECT_EQ(error.Kind, Kind::NotSerial);

    rig::FakeUnit unit;
    int other = ::open(unit.Path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(io.OpenPort(unit.Path(), error)) << "held by another program";
    EXPECT_EQ(error.SystemText, std::strerror(EWOULDBLOCK));
    EXPECT_EQ(error.Kind, Kind::Held);
    ::close(other);

    const auto port = io.OpenPort(unit.Path(), error);
    ASSERT_TRUE(port) << platform::OpenFailureText(error);
    EXPECT_EQ(error.Kind, Kind::None) << "an open that succeeds clears it";
    EXPECT_EQ(port->LastError(), 0);
    // A pseudo-terminal takes the request but keeps 8 data bits.
    platform::TDeviceControl seven;
    seven.ByteSize = 7;
    EXPECT_FALSE(port->Program(seven));
    EXPECT_NE(port->LastErrorText().find("asked 9600 7N1, port has 9600 8N1"), std::string::npos)
        << port->LastErrorText();
    EXPECT_FALSE(port->Vanished()) << "a refused setting is no lost device";
    EXPECT_TRUE(port->Program({})) << port->LastErrorText();
}

// Every error an open and its checks can meet, sorted the way the user is
// told about it; a port-map link whose adapter is unplugged is a port gone,
// not a missing one.
TEST(PosixSerial, OpenErrorsSortIntoWhatTheUserIsTold) {
    const struct {
        int Error;
        Kind Expected;
    } cases[] = {
        {0, Kind::None},
        {ENOENT, Kind::Missing},
        {ENOTDIR, Kind::Missing},
        {EACCES, Kind::NotPermitted},
        {EPERM, Kind::NotPermitted},
        {EROFS, Kind::NotPermitted},
        {EBUSY, Kind::Held},
        {EWOULDBLOCK, Kind::Held},
        {ENOTTY, Kind::NotSerial},
        {EISDIR, Kind::NotSerial},
        {ENXIO, Kind::Gone},
        {ENODEV, Kind::Gone},
        {EIO, Kind::Gone},
        {ENOMEM, Kind::Other},
    };
    for (const auto& c : cases) {
        const platform::TOpenError error = platform::OpenErrorOf(c.Error, "/dev/does-not-exist-qm5");
        EXPECT_EQ(error.Kind, c.Expected) << std::strerror(c.Error);
        EXPECT_EQ(error.SystemText, std::strerror(c.Error));
        const std::string text = platform::OpenFailureText(error);
        EXPECT_EQ(text.empty(), c.Expected == Kind::None) << text;
        EXPECT_EQ(text == error.SystemText, c.Expected == Kind::Other) << "the system's words for the rest only";
    }

    rig::TempDir dir;
    const std::string link = (dir.Path / "com5").string();
    ASSERT_EQ(::symlink("/dev/serial/by-id/usb-unplugged-qm5", link.c_str()), 0);
    TPosixSerialIo io;
    TOpenError error;
    EXPECT_FALSE(io.Open(link, error));
    EXPECT_EQ(error.Kind, Kind::Gone);
    EXPECT_EQ(error.Device, link);
}

// A COM name may lead to someone's terminal (a stale link, a mistyped path):
// the port is left with the settings it had, whatever was asked of it
// meanwhile. A line to a unit (a tty without a window size) gets them back
// without local echo, so that a late reply is not echoed back to the unit.
TEST(PosixSerial, ClosingPutsBackTheSettingsThePortWasFoundWith) {
    struct Case {
        const char* found;
        bool someonesTerminal;   // has a window size, as a terminal emulator or ssh gives it
        std::uint32_t foundRate; // 0: a new terminal's own settings
        std::uint8_t askedBits;  // 7 is refused by a pseudo-terminal
    };
    for (const Case& c : {Case{"someone's terminal", true, 0, 8}, Case{"someone's terminal", true, 0, 7},
                          Case{"a line as made, echo on", false, 0, 8}, Case{"a line as made, echo on", false, 0, 7},
                          Case{"a raw line at an arbitrary rate", false, 250000, 8}}) {
        SCOPED_TRACE(std::string(c.found) + ", asked for " + std::to_string(c.askedBits) + " bits");
        int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        const std::string path = ::ptsname(master);
        if (c.someonesTerminal) {
            winsize size{};
            size.ws_row = 24, size.ws_col = 80;
            ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &size), 0);
        }
        int terminal = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(terminal, 0);
        termios before{};
        ASSERT_EQ(::tcgetattr(terminal, &before), 0);
        if (c.foundRate) {
            ::cfmakeraw(&before);
            ASSERT_EQ(::tcsetattr(terminal, TCSANOW, &before), 0);
            ASSERT_TRUE(platform::detail::SetArbitraryBaudRate(terminal, c.foundRate));
            ASSERT_EQ(::tcgetattr(terminal, &before), 0);
        }
        std::uint32_t rateBefore = 0;
        ASSERT_TRUE(platform::detail::ReadBaudRate(terminal, rateBefore));

        TPosixSerialIo io;
        TOpenError error;
        auto port = io.OpenPort(path, error);
        ASSERT_TRUE(port) << platform::OpenFailureText(error);
        platform::TDeviceControl asked;
        asked.BaudRate = 115200;
        asked.ByteSize = c.askedBits;
        EXPECT_EQ(port->Program(asked), c.askedBits == 8) << port->LastErrorText();
        termios meanwhile{};
        ASSERT_EQ(::tcgetattr(terminal, &meanwhile), 0);
        EXPECT_EQ(meanwhile.c_lflag & ICANON, 0u) << "the port runs raw while open";
        port.reset(); // closes it

        termios expected = before;
        if (!c.someonesTerminal)
            expected.c_lflag &= ~tcflag_t(ECHO | ECHONL);
        termios after{};
        std::uint32_t rateAfter = 0;
        ASSERT_EQ(::tcgetattr(terminal, &after), 0);
        ASSERT_TRUE(platform::detail::ReadBaudRate(terminal, rateAfter));
        EXPECT_EQ(std::memcmp(&expected, &after, sizeof expected), 0)
            << std::hex << "lflag " << expected.c_lflag << " -> " << after.c_lflag << ", cflag " << expected.c_cflag
            << " -> " << after.c_cflag << ", iflag " << expected.c_iflag << " -> " << after.c_iflag;
        EXPECT_EQ(rateAfter, rateBefore);
        ::close(terminal);
        ::close(master);
    }
}
