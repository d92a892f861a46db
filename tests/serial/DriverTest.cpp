// The serial driver on a real pseudo-terminal, with a scripted unit on the
// far side and the Qt event loop running as in the program.
#include "FakeUnit.h"
#include "MemorySerial.h"
#include "SlowClock.h"
#include "WaitQueued.h"
#include "platform/Clock.h"
#include "platform/vcl/Messages.h"
#include "serial/SerialDrv.h"

#include <QCoreApplication>
#include <QTimer>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace std::chrono_literals;
using rig::FakeUnit;
using rig::Reply;

namespace {

// Runs the serial driver through its settings, connecting, timed reads, sends and deferred
// deletion, against pseudo-terminals and, for waits that a handler interrupts, an in-memory port.
// The application is created once, on the first call, and a wait hook is installed with it, so
// that Qt timers fire inside the driver's own waits. Tests that depend on such timers make that
// call first, by themselves or through the fixture. Handlers started this way disconnect or
// dispose of the driver while a read is pending. Where a test depends on bytes being queued, it
// sends them from the scripted unit and waits until the driver counts them before it reads.
QCoreApplication& App() {
    static int argc = 1;
    static char name[] = "driver-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    platform::SetWaitHook(&vcl::MessageLoopWaits);
    return *app;
}

// Counts the processor time of the calling thread alone, so time spent asleep adds nothing. The
// difference across a read tells a sleeping wait from a spinning one. 1 s and 500000000 ns give
// 1500.
double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Members are destroyed in reverse order: the driver goes first, while the unit at the far end
// still exists, and the clock goes last.
class DriverOnPty : public ::testing::Test {
protected:
    void SetUp() override {
        App();
        driver.SetPortName(unit.Path());
        driver.SetBaudRate(br115200);
        // A fatal failure in SetUp skips the test body, so the tests below can rely on an open
        // port.
        ASSERT_TRUE(driver.Connect());
    }
    rig::SlowClock clock; // the limits hold however busy the machine is
    FakeUnit unit;
    TSerialPortDriver driver{nullptr};
};

} // namespace

TEST(DriverSettings, DefaultsAndPortNames) {
    TSerialPortDriver d(nullptr);
    EXPECT_EQ(d.Port(), pnCOM2);
    // The literal is the Windows device path \\.\COM2 with its backslashes escaped; a numbered
    // port carries this prefix.
    EXPECT_EQ(d.PortName(), "\\\\.\\COM2");
    EXPECT_EQ(d.BaudRate(), br9600);
    EXPECT_EQ(d.BaudRateValue(), 9600u);
    EXPECT_EQ(d.DataBits(), db8BITS);
    EXPECT_EQ(d.StopBits(), sb1BITS);
    EXPECT_EQ(d.Parity(), ptNONE);
    EXPECT_EQ(d.HwFlow(), hfNONERTSON);
    EXPECT_EQ(d.SwFlow(), sfNONE);
    EXPECT_EQ(d.InBufSize(), 2048u);
    EXPECT_EQ(d.OutBufSize(), 2048u);
    EXPECT_TRUE(d.EnableDTROnOpen);
    EXPECT_EQ(d.OutputTimeout, 500);
    EXPECT_EQ(d.InputTimeout, 200u);
    EXPECT_FALSE(d.Connected());

    // The port number and the name follow each other: a number rewrites the name, and a name set
    // directly turns the number into pnCustom.
    d.SetPort(TPortNumber(17));
    EXPECT_EQ(d.Port(), 17);
    EXPECT_EQ(d.PortName(), "\\\\.\\COM17");
    d.SetPort(pnCustom);
    EXPECT_EQ(d.PortName(), "\\\\.\\COM17") << "a custom port keeps the name it has";
    d.SetPortName("/dev/ttyUSB0");
    EXPECT_EQ(d.Port(), pnCustom);
    EXPECT_EQ(d.PortName(), "/dev/ttyUSB0");

    // Sizes out of range are clamped, not refused: 10 rises to 128 and 100000 falls to 8192.
    d.SetInBufSize(10);
    d.SetOutBufSize(100000);
    EXPECT_EQ(d.InBufSize(), 128u);
    EXPECT_EQ(d.OutBufSize(), 8192u);
    // A rate given as a number switches the enum to brCustom, and the number is then the only
    // record of the rate.
    d.SetBaudRateValue(12345);
    EXPECT_EQ(d.BaudRate(), brCustom);
    EXPECT_EQ(d.BaudRateValue(), 12345u);
    d.SetBaudRate(brCustom);
    EXPECT_EQ(d.BaudRateValue(), 12345u) << "a custom rate keeps its value";
}

TEST(DriverSettings, RatesAndReceiveDelays) {
    // brCustom maps to 0 here because the table has no number for it; the driver keeps the custom
    // value itself.
    const std::pair<TBaudRate, std::uint32_t> rates[] = {
        {brCustom, 0},    {br110, 110},       {br300, 300},       {br600, 600},      {br1200, 1200},   {br2400, 2400},
        {br4800, 4800},   {br9600, 9600},     {br14400, 14400},   {br19200, 19200},  {br38400, 38400}, {br56000, 56000},
        {br57600, 57600}, {br115200, 115200}, {br128000, 128000}, {br256000, 256000}};
    for (auto [rate, bps] : rates)
        EXPECT_EQ(BaudRateOf(rate), bps) << int(rate);

    // The expected delays are ten bits a byte over the rate: 96 bytes at 9600 are 960 bits, hence
    // 100 ms, and 11 bytes at 110 are 110 bits, hence 1000 ms. Halves go to the even neighbour, so
    // 12.5 gives 12 and 37.5 gives 38.
    struct Case {
        TBaudRate rate;
        std::uint32_t size, ms;
    } delays[] = {{br9600, 96, 100},
                  {br9600, 12, 12} /* 12.5 rounds to even */,
                  {br9600, 36, 38} /* 37.5 */,
                  {br110, 11, 1000},
                  {br115200, 0, 0},
                  {br115200, 11520, 1000}};
    for (auto c : delays)
        EXPECT_EQ(DelayForRX(c.rate, c.size), c.ms) << int(c.rate) << " " << c.size;
}

TEST(DriverClosed, EveryOperationFailsAtOnce) {
    TSerialPortDriver d(nullptr);
    char buf[4];
    // On a closed port both counts read 65535, not 0. That is above the largest buffer size of
    // 8192, so it can be told from a real count, but a plain test for "enough" would pass.
    EXPECT_EQ(d.CountRX(), 65535u);
    EXPECT_EQ(d.OutFreeSpace(), 65535u);
    EXPECT_FALSE(d.FlushBuffers(true, true));
    EXPECT_FALSE(d.ApplyCOMSettings());
    EXPECT_EQ(d.ReadData(buf, 3), 0u);
    EXPECT_EQ(d.ReadData_inTime(buf, 3, 100), 0u);
    EXPECT_EQ(d.InputTimeout, 100u) << "the new timeout stays, even on a closed port";
    // An empty string succeeds even here, as there is nothing to send; one with characters fails.
    EXPECT_TRUE(d.SendZString(""));
    EXPECT_FALSE(d.SendZString("?\r"));
    EXPECT_TRUE(d.GetLineStatus().Empty());
    d.Disconnect();
    EXPECT_FALSE(d.Connected());
}

TEST(DriverConnect, MissingOrHeldPortIsRefused) {
    TSerialPortDriver d(nullptr);
    d.SetPortName("/dev/does-not-exist-qm5");
    EXPECT_FALSE(d.Connect());
    EXPECT_FALSE(d.Connected());

    FakeUnit unit;
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    int other = ::open(unit.Path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    // A flock lock belongs to the open file description, not to the process, so this second open
    // stands in for another program although it is made here. LOCK_NB makes a conflict fail
    // instead of block.
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << "another program holds the port";
    d.SetPortName(unit.Path());
    EXPECT_FALSE(d.Connect());
    EXPECT_FALSE(d.Connected());
    ::close(other);
    EXPECT_TRUE(d.Connect()) << "free again once the other program let go";

    TSerialPortDriver second(nullptr);
    second.SetPortName(unit.Path());
    EXPECT_FALSE(second.Connect()) << "an open port is not shared";
}

TEST(DriverConnect, PortMapIsResolvedAtEveryConnect) {
    App();
    rig::ScopedPortMap map;
    FakeUnit first, second;
    // The units answer the same command with different digits, so the reply shows which of them
    // the driver reached.
    first.On("?", Reply("1\r"));
    second.On("?", Reply("2\r"));

    TSerialPortDriver d(nullptr);
    // The port is set once, before either connect. Only the link changes in between, so a path
    // remembered from the first connect would reach the wrong unit.
    d.SetPort(pnCOM5);
    map.Link(5, first.Path());
    ASSERT_TRUE(d.Connect());
    char reply[3] = {};
    ASSERT_TRUE(d.SendZString("?\r"));
    // Two bytes are the digit and its carriage return; the read has to take both, or the second
    // would be left over.
    ASSERT_EQ(d.ReadData_inTime(reply, 2, 1000), 2u);
    EXPECT_EQ(reply[0], '1');
    d.Disconnect();

    map.Link(5, second.Path());
    ASSERT_TRUE(d.Connect());
    ASSERT_TRUE(d.SendZString("?\r"));
    ASSERT_EQ(d.ReadData_inTime(reply, 2, 1000), 2u);
    EXPECT_EQ(reply[0], '2');
}

TEST(DriverConnect, LineSettingsAPseudoTerminalCanCarry) {
    FakeUnit unit;
    // Any rate, the unusual ones included, with 8 data bits and no parity.
    for (TBaudRate rate : {br110, br14400, br38400, br56000, br115200, br128000, br256000}) {
        // Each pass has its own driver, which must release the port when it goes out of scope: an
        // open port is not shared, so the next Connect would be refused.
        TSerialPortDriver d(nullptr);
        d.SetPortName(unit.Path());
        d.SetBaudRate(rate);
        d.SetStopBits(sb2BITS);
        d.SetHwFlowControl(hfRTSCTS);
        d.SetSwFlowControl(sfXONXOFF);
        EXPECT_TRUE(d.Connect()) << int(rate);
    }
    // A pseudo-terminal refuses 5 to 7 data bits and parity: the settings
    // are not taken, so the port is left closed.
    TSerialPortDriver d(nullptr);
    d.SetPortName(unit.Path());
    d.SetDataBits(db7BITS);
    EXPECT_FALSE(d.Connect());
    EXPECT_FALSE(d.Connected());
    // The data bits go back to 8 before the parity changes, so that the next refusal can come from
    // the parity alone.
    d.SetDataBits(db8BITS);
    d.SetParity(ptEVEN);
    EXPECT_FALSE(d.Connect());
    d.SetParity(ptNONE);
    ASSERT_TRUE(d.Connect());
    EXPECT_TRUE(d.GetLineStatus().Empty()) << "a device without modem lines reports none";
    d.SetParity(ptMARK);
    EXPECT_TRUE(d.Connected()) << "a refused change while open leaves the port open";
}

TEST_F(DriverOnPty, ReadTakesExactlyTheCountAndLeavesSurplusQueued) {
    unit.Send("ABCDE");
    char buf[8] = {};
    // All five queued, then ask for three.
    ASSERT_TRUE(WaitQueued(driver, 5));
    // Asking for fewer bytes than are queued returns just that many: 3 of 5, which leaves 2 for
    // the next read.
    EXPECT_EQ(driver.ReadData_inTime(buf, 3, 50), 3u);
    EXPECT_EQ(std::string(buf, 3), "ABC");
    EXPECT_EQ(driver.CountRX(), 2u);
    EXPECT_EQ(driver.ReadData_inTime(buf, 2, 50), 2u);
    EXPECT_EQ(std::string(buf, 2), "DE");
}

TEST_F(DriverOnPty, PartialDataTimesOutAndStaysQueued) {
    unit.Send("AB");
    ASSERT_TRUE(WaitQueued(driver, 2));
    char buf[4] = {};
    std::uint32_t start = platform::GetTickCount();
    double cpuBefore = ThreadCpuMs();
    // A timed read is all or nothing: with 2 of 3 bytes there it returns 0, not 2, and takes none
    // of them.
    EXPECT_EQ(driver.ReadData_inTime(buf, 3, 200), 0u);
    double cpu = ThreadCpuMs() - cpuBefore;
    EXPECT_GE(platform::TicksSince(start), 200u);
    EXPECT_EQ(driver.CountRX(), 2u) << "the partial reply waits for whoever reads next";
    // Two bytes queued keep the descriptor readable; the wait must still sleep.
    EXPECT_LT(cpu, 100.0) << "the wait for the rest spun a core";
    // One more byte completes the earlier two, so the next read gets the three in the order they
    // were sent.
    unit.Send("C");
    EXPECT_EQ(driver.ReadData_inTime(buf, 3, 1000), 3u);
    EXPECT_EQ(std::string(buf, 3), "ABC");
}

TEST_F(DriverOnPty, ZeroByteReadProcessesNoMessagesOtherReadsDo) {
    int ran = 0;
    // A zero timer fires as soon as messages are processed, so the counter shows whether a call
    // processed them.
    QTimer::singleShot(0, [&] { ++ran; });
    char buf[4];
    EXPECT_EQ(driver.ReadData(buf, 0), 0u);
    EXPECT_EQ(ran, 0);

    unit.Send("xyz");
    ASSERT_TRUE(WaitQueued(driver, 3));
    EXPECT_EQ(driver.ReadData(buf, 3), 3u);
    EXPECT_EQ(ran, 1) << "messages are processed even when the bytes were already there";
}

TEST_F(DriverOnPty, DisconnectFromANestedHandlerEndsTheRead) {
    // The timer fires inside the wait of the read below, on the same thread, so Disconnect runs
    // nested in the call that it ends.
    QTimer::singleShot(30, [&] { driver.Disconnect(); });
    char buf[4];
    std::uint32_t start = platform::GetTickCount();
    EXPECT_EQ(driver.ReadData_inTime(buf, 3, 5000), 0u);
    // Half of the 5000 ms timeout: a return before this can't be the timeout running out.
    EXPECT_LT(platform::TicksSince(start), 2500u);
    EXPECT_FALSE(driver.Connected());
    EXPECT_TRUE(driver.Connect()) << "Connect clears the abort again";
}

// A handler that runs in one of the port's waits and disconnects (the user
// clicks Disconnect, the window closes) ends the call at once, and the port
// it closed lives until its wait has returned: the in-memory port stops the
// test when it is destroyed under its own wait. It is closed once the call
// returns, and the driver connects again.
TEST(DriverDisconnectedInAWait, TheCallEndsAndThePortClosesAfterIt) {
    struct Case {
        const char* Wait;
        bool OutputHeld; // the send waits for room
        std::uint32_t (*Call)(TSerialPortDriver& driver);
    };
    const Case cases[] = {
        {"for input", false,
         [](TSerialPortDriver& driver) {
             char buf[4];
             return driver.ReadData_inTime(buf, 3, 1000);
         }},
        {"for output room", true, [](TSerialPortDriver& driver) { return driver.SendData("M\r", 2); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Wait);
        // Declared before the driver and so destroyed after it, which matters because the last
        // Connect of each pass leaves a port open.
        rig::MemorySerial serial;
        serial.OutputHeld = c.OutputHeld;
        TSerialPortDriver driver(nullptr);
        driver.SetPort(pnCOM3);
        ASSERT_TRUE(driver.Connect());
        bool disconnected = false;
        serial.RunAfter(20, [&] {
            driver.Disconnect();
            disconnected = true;
        });
        const std::uint32_t start = rig::MemorySerial::Now();
        EXPECT_EQ(c.Call(driver), 0u);
        EXPECT_TRUE(disconnected);
        // The handler runs at 20, which leaves 5 for the call to unwind. That is far below the
        // read's 1000 and the default output timeout of 500.
        EXPECT_LE(rig::MemorySerial::Now() - start, 25u) << "the call ended with the wait the handler ran in";
        EXPECT_FALSE(driver.Connected());
        EXPECT_FALSE(serial.OpenNow()) << "closed once the call returned";
        EXPECT_TRUE(driver.Connect());
    }
}

TEST(DriverDispose, DeletionIsDeferredUntilThePendingReadReturns) {
    App();
    FakeUnit unit;
    vcl::TComponent owner(nullptr);
    // The owner's component list shows whether the driver still exists. The pointer can't be used
    // for that, since it dangles once the deletion has happened.
    auto* driver = new TSerialPortDriver(&owner);
    driver->SetPortName(unit.Path());
    ASSERT_TRUE(driver->Connect());
    bool handlerRan = false;
    QTimer::singleShot(20, [&] {
        driver->Disconnect();
        TSerialPortDriver::Dispose(driver); // the read below is still pending
        handlerRan = true;
        EXPECT_EQ(owner.Components().size(), 1u) << "deleted under its own read";
    });
    char buf[4];
    // The driver is deleted by the time this returns, so nothing after it may touch the pointer.
    EXPECT_EQ(driver->ReadData_inTime(buf, 3, 5000), 0u);
    EXPECT_TRUE(handlerRan);
    EXPECT_TRUE(owner.Components().empty()) << "deleted once the read returned";

    auto* idle = new TSerialPortDriver(&owner);
    TSerialPortDriver::Dispose(idle);
    EXPECT_TRUE(owner.Components().empty()) << "without a pending read it goes at once";
    TSerialPortDriver::Dispose(nullptr);
}

TEST_F(DriverOnPty, NestedReadsKeepTheDriverUntilTheOutermostReturns) {
    vcl::TComponent owner(nullptr);
    // Allocated here and not taken from the fixture, because Dispose deletes it; the fixture still
    // supplies the application and the wait hook.
    auto* d = new TSerialPortDriver(&owner);
    FakeUnit other;
    d->SetPortName(other.Path());
    ASSERT_TRUE(d->Connect());
    char outer[4], inner[4];
    // The outer read waits, the first timer starts an inner read within it, and the second timer
    // disconnects and disposes within that one. Both reads then end, inner first. The deletion has
    // to wait for the last of them: if the inner return triggered it, the outer read would go on
    // in a deleted object.
    QTimer::singleShot(20, [&] {
        QTimer::singleShot(20, [&] {
            d->Disconnect();
            TSerialPortDriver::Dispose(d);
        });
        d->ReadData_inTime(inner, 3, 5000); // ended by the handler above
        EXPECT_EQ(owner.Components().size(), 1u) << "the outer read is still pending";
    });
    EXPECT_EQ(d->ReadData_inTime(outer, 3, 5000), 0u);
    EXPECT_TRUE(owner.Components().empty());
}

TEST_F(DriverOnPty, ChangingTheRateWhileOpenPurgesBothQueues) {
    unit.Send("stale");
    ASSERT_TRUE(WaitQueued(driver, 5));
    ASSERT_EQ(driver.CountRX(), 5u);
    // A rate change on an open port takes effect at once and discards what was queued: the count
    // goes from 5 to 0 without a reconnect.
    driver.SetBaudRate(br38400);
    EXPECT_TRUE(driver.Connected());
    EXPECT_EQ(driver.CountRX(), 0u);
}

TEST_F(DriverOnPty, SendWithLineCheckNeedsAnActiveModemLine) {
    EXPECT_TRUE(driver.SendZString("M\r"));
    // Besides showing that the send works without the check, this makes sure the first command has
    // left the output queue before its free space is measured.
    EXPECT_TRUE(unit.WaitForCommand("M"));
    driver.CheckLineStatus = true; // a pseudo-terminal has no modem lines
    EXPECT_EQ(driver.SendData("M\r", 2), 0u);
    // The whole default buffer of 2048 is free, so the refused send queued nothing.
    EXPECT_EQ(driver.OutFreeSpace(), 2048u);
}

TEST_F(DriverOnPty, VanishedDeviceEndsReadsBySleepingTimeoutsAndSendsAtOnce) {
    // The command itself sets off the hang-up, so the send succeeds and the device goes away
    // afterwards.
    unit.OnNext("M", rig::HangUp(20));
    ASSERT_TRUE(driver.SendZString("M\r"));
    char buf[8];
    double cpuBefore = ThreadCpuMs();
    std::uint32_t start = platform::GetTickCount();
    EXPECT_EQ(driver.ReadData_inTime(buf, 8, 300), 0u);
    std::uint32_t waited = platform::TicksSince(start);
    double cpu = ThreadCpuMs() - cpuBefore;
    // The read sleeps its full timeout and does not return early, although the device is gone.
    EXPECT_GE(waited, 300u);
    EXPECT_LT(waited, 3000u);
    EXPECT_LT(cpu, 150.0) << "a hung-up device must not make the wait spin";
    EXPECT_TRUE(unit.HungUp());

    EXPECT_TRUE(driver.Connected()) << "the port stays open until the owner closes it";
    // The port still counts as open, so the count is 0 and not the 65535 of a closed one.
    EXPECT_EQ(driver.CountRX(), 0u);
    EXPECT_EQ(driver.OutFreeSpace(), 0u);
    start = platform::GetTickCount();
    EXPECT_FALSE(driver.SendZString("M\r"));
    // Below the default output timeout of 500, so the send can't have waited that out.
    EXPECT_LT(platform::TicksSince(start), 400u) << "no waiting for a device that is gone";
    driver.Disconnect();
    EXPECT_FALSE(driver.Connected());
}
