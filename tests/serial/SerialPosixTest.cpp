// The termios serial services on a pseudo-terminal: telling an empty port
// from one whose device went away, and keeping the system's reason when a
// port cannot be opened or programmed.
#include "platform/SerialPosix.h"
#include "FakeUnit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using platform::INVALID_HANDLE;
using platform::THandle;
using platform::TPosixSerialIo;

namespace {

// Reads until `want` bytes came or two seconds passed.
std::string ReadFor(TPosixSerialIo& io, THandle h, std::size_t want) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
        char buf[16];
        std::uint32_t done = 0;
        io.Read(h, buf, sizeof buf, done);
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
    THandle h = io.Open(unit.Path());
    ASSERT_NE(h, INVALID_HANDLE) << io.LastErrorText();
    ASSERT_TRUE(io.Program(h, {})) << io.LastErrorText();

    // With VMIN = VTIME = 0 an empty tty reads 0 bytes, as a hung-up one does.
    char buf[4];
    std::uint32_t done = 99;
    io.Read(h, buf, sizeof buf, done);
    EXPECT_EQ(done, 0u);
    EXPECT_FALSE(io.Vanished(h)) << "an empty port is still there";

    unit.Send("ab");
    EXPECT_EQ(ReadFor(io, h, 2), "ab") << "it still delivers";
    EXPECT_FALSE(io.Vanished(h));

    unit.HangUpNow();
    io.Read(h, buf, sizeof buf, done);
    EXPECT_EQ(done, 0u);
    EXPECT_TRUE(io.Vanished(h)) << "a hang-up is told by the poll, not by the 0";
    io.Close(h);
}

TEST(PosixSerial, RefusedOpenOrSettingKeepsTheSystemsReason) {
    TPosixSerialIo io;
    EXPECT_EQ(io.LastError(), 0);

    EXPECT_EQ(io.Open("/dev/does-not-exist-qm5"), INVALID_HANDLE);
    EXPECT_EQ(io.LastError(), ENOENT);
    EXPECT_NE(io.LastErrorText().find("/dev/does-not-exist-qm5"), std::string::npos) << io.LastErrorText();

    EXPECT_EQ(io.Open("/dev/null"), INVALID_HANDLE) << "not a serial port";
    EXPECT_EQ(io.LastError(), ENOTTY);

    rig::FakeUnit unit;
    int other = ::open(unit.Path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(io.Open(unit.Path()), INVALID_HANDLE) << "held by another program";
    EXPECT_EQ(io.LastError(), EWOULDBLOCK);
    ::close(other);

    THandle h = io.Open(unit.Path());
    ASSERT_NE(h, INVALID_HANDLE) << io.LastErrorText();
    // A pseudo-terminal takes the request but keeps 8 data bits.
    platform::TDeviceControl seven;
    seven.ByteSize = 7;
    EXPECT_FALSE(io.Program(h, seven));
    EXPECT_NE(io.LastErrorText().find("asked 9600 7N1, port has 9600 8N1"), std::string::npos) << io.LastErrorText();
    EXPECT_FALSE(io.Vanished(h)) << "a refused setting is no lost device";
    EXPECT_TRUE(io.Program(h, {})) << io.LastErrorText();
    io.Close(h);
}
