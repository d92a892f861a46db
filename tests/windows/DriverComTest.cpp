// The driver on the Win32 communications API, run under Wine against the
// unit simulator (qm5sim) on a pseudo-terminal that the test run links as
// COM3: exchanges, reads that time out while asleep, surplus bytes that stay
// queued, a port that does not exist and why a port does not open, and
// Dispose from a handler that runs inside a pending read; and, on a driver
// played as Windows documents it, stalled reads whose cancel leaves the input
// watch asleep, and a byte that ends the watch's read as it is cancelled.
#include "platform/Clock.h"
#include "serial/win32/CommWatch.h"
#include "serial/win32/SerialPortWin32.h"
#include "platform/vcl/Messages.h"
#include "serial/SerialDrv.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool UnderWine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

// CPU time of this process, user and kernel, in ms.
double CpuMs() {
    FILETIME created, exited, kernel, user;
    ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto ms = [](const FILETIME& t) { return double((ULONGLONG(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e4; };
    return ms(kernel) + ms(user);
}

class DriverCom : public ::testing::Test {
protected:
    void SetUp() override {
        driver = new TSerialPortDriver(nullptr);
        driver->SetPort(pnCOM3);
        driver->SetBaudRate(br115200);
        ASSERT_TRUE(driver->Connect()) << "the simulator is not on COM3";
    }
    void TearDown() override { delete driver; }

    // Sends a command line and reads `n` bytes within `timeoutMs`.
    std::string Exchange(const char* command, unsigned n, unsigned timeoutMs = 50) {
        char line[8];
        std::strcpy(line, command);
        std::strcat(line, "\r");
        EXPECT_TRUE(driver->FlushBuffers(true, true));
        EXPECT_TRUE(driver->SendZString(line));
        char reply[64] = {};
        const unsigned got = driver->ReadData_inTime(reply, n, timeoutMs);
        return std::string(reply, got);
    }

    TSerialPortDriver* driver = nullptr;
};

TEST_F(DriverCom, ExchangesWithTheUnit) {
    EXPECT_EQ(Exchange("?", 3), "OK\r");
    EXPECT_EQ(Exchange("U?", 4), "QM5\r");
    EXPECT_EQ(Exchange("V?", 5).size(), 5u);
    EXPECT_EQ(Exchange("F?", 3, 100).substr(0, 1), "F");
    const std::string value = Exchange("M", 8);
    ASSERT_EQ(value.size(), 8u);
    EXPECT_EQ(value[3], '.');
    EXPECT_EQ(value[7], '\r');
}

TEST_F(DriverCom, AReadTakesOnlyWhatItAskedForAndLeavesTheRestQueued) {
    EXPECT_EQ(Exchange("U?", 2), "QM");
    EXPECT_EQ(driver->CountRX(), 2u);
    char rest[2];
    EXPECT_EQ(driver->ReadData_inTime(rest, 2, 50), 2u);
    EXPECT_EQ(std::string(rest, 2), "5\r");
}

TEST_F(DriverCom, AShortReplyTimesOutAsleepAndStaysQueued) {
    // Timed on the driver's own clock: GetTickCount() moves in steps of up to
    // 16 ms, and a wait that wakes just past the limit can read as short of it.
    const std::uint32_t start = platform::GetTickCount();
    const double cpuBefore = CpuMs();
    EXPECT_EQ(Exchange("?", 4, 500), "");
    const std::uint32_t took = platform::TicksSince(start);
    const double cpu = CpuMs() - cpuBefore;
    EXPECT_GE(took, 490u);
    EXPECT_LT(took, 3000u);
    EXPECT_LT(cpu, 250.0) << "the read must sleep while it waits, not spin";
    EXPECT_EQ(driver->CountRX(), 3u) << "the incomplete reply stays queued";
    EXPECT_EQ(driver->InputTimeout, 500u);
}

TEST_F(DriverCom, ReadOfNothingReturnsAtOnce) {
    char b;
    EXPECT_EQ(driver->ReadData_inTime(&b, 0, 1000), 0u);
}

// Dispose and Disconnect from a handler that runs inside the pending read.
TSerialPortDriver* pendingDriver = nullptr;
bool destroyed = false;

class WatchedDriver : public TSerialPortDriver {
public:
    WatchedDriver() : TSerialPortDriver(nullptr) {}
    ~WatchedDriver() override { destroyed = true; }
};

VOID CALLBACK DropInHandler(HWND, UINT, UINT_PTR id, DWORD) {
    ::KillTimer(nullptr, id);
    pendingDriver->Disconnect();
    TSerialPortDriver::Dispose(pendingDriver);
    EXPECT_FALSE(destroyed) << "deleted under the pending read";
}

TEST(DriverComDispose, DisposeInsideAPendingReadDeletesAfterItReturns) {
    // The read waits through the message loop, as in the window program.
    struct WaitsThroughMessages {
        WaitsThroughMessages() { platform::SetWaitHook(&vcl::MessageLoopWaits); }
        ~WaitsThroughMessages() { platform::SetWaitHook(nullptr); }
    } waits;
    destroyed = false;
    auto* driver = new WatchedDriver;
    driver->SetPort(pnCOM3);
    driver->SetBaudRate(br115200);
    ASSERT_TRUE(driver->Connect());
    pendingDriver = driver;
    ::SetTimer(nullptr, 0, 50, DropInHandler);
    char buf[16];
    const DWORD start = ::GetTickCount();
    EXPECT_EQ(driver->ReadData_inTime(buf, 16, 5000), 0u); // nothing was asked: no reply comes
    EXPECT_LT(::GetTickCount() - start, 2000u) << "the disconnect ends the read at once";
    EXPECT_TRUE(destroyed) << "deleted once the read returned";
}

// A driver as Windows documents it, in place of the system's on COM3's
// handle: on a quiet line a read stays pending until a byte comes (here,
// until it is cancelled), and a cancel ends the call it names, or every call
// on the handle when it names none (as CancelIo does).
struct HeldDriver {
    std::vector<OVERLAPPED*> Pending;
    int ReadsHeld = 0; // the reader's, not the input watch's reads of one byte
};
HeldDriver* heldDriver = nullptr;
constexpr ULONG_PTR kStatusCancelled = 0xC0000120;

BOOL Hold(OVERLAPPED* ov) {
    ov->Internal = STATUS_PENDING;
    ::ResetEvent(ov->hEvent);
    heldDriver->Pending.push_back(ov);
    ::SetLastError(ERROR_IO_PENDING);
    return FALSE;
}
BOOL WINAPI HeldRead(HANDLE, LPVOID, DWORD size, LPDWORD, LPOVERLAPPED ov) {
    if (size > platform::TCommWatch::kReadBytes)
        ++heldDriver->ReadsHeld;
    return Hold(ov);
}
BOOL WINAPI HeldCancel(HANDLE, LPOVERLAPPED ov) {
    auto& pending = heldDriver->Pending;
    const std::size_t before = pending.size();
    std::erase_if(pending, [&](OVERLAPPED* call) {
        if (ov && call != ov)
            return false;
        call->Internal = kStatusCancelled;
        ::SetEvent(call->hEvent);
        return true;
    });
    if (pending.size() == before) {
        ::SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}
BOOL WINAPI HeldResult(HANDLE h, LPOVERLAPPED ov, LPDWORD done, BOOL wait) {
    *done = 0;
    if (ov->Internal == STATUS_PENDING) { // waiting would never end here
        ::SetLastError(ERROR_IO_INCOMPLETE);
        return FALSE;
    }
    if (ov->Internal == kStatusCancelled) {
        ::SetLastError(ERROR_OPERATION_ABORTED);
        return FALSE;
    }
    return platform::SystemCommCalls().GetOverlappedResult(h, ov, done, wait);
}
BOOL WINAPI NothingQueued(HANDLE, LPDWORD errors, LPCOMSTAT status) {
    *errors = 0;
    *status = COMSTAT{};
    return TRUE;
}
const platform::TCommCalls heldCalls{
    HeldRead, platform::SystemCommCalls().WriteFile, HeldResult, HeldCancel, NothingQueued};

// Waits on a virtual clock: one ends at once when what it watches is
// signalled, otherwise at its deadline.
struct VirtualWait {
    platform::TWaitable Watched;
    std::uint32_t TimeoutMs;
    bool Woke;
};
std::vector<VirtualWait> virtualWaits;
const platform::TWaitHook virtualWaitHook{
    [] {},
    [](platform::TWaitable waitable, std::uint32_t timeoutMs) {
        const bool woke = waitable != platform::NO_WAITABLE &&
                          ::WaitForSingleObject(reinterpret_cast<HANDLE>(waitable), 0) == WAIT_OBJECT_0;
        virtualWaits.push_back({waitable, timeoutMs, woke});
    },
    [](platform::TWaitable) {},
};

// A read that outlasts its limit is cancelled, and so is the input watch's
// read pending before it (its byte would come before the read's). Neither
// cancel is the device's doing: a watch that counted them as reads ending
// with nothing would be given up for 10 ms steps after a few such reads.
TEST(DriverComWatch, StalledReadsThatAreCancelledLeaveTheInputWatchAsleep) {
    HeldDriver driver;
    heldDriver = &driver;
    platform::SetCommCalls(&heldCalls);
    platform::SetWaitHook(&virtualWaitHook);
    struct Restore {
        ~Restore() {
            platform::SetWaitHook(nullptr);
            platform::SetCommCalls(nullptr);
            heldDriver = nullptr;
        }
    } restore;
    platform::TWin32SerialIo io;
    platform::TOpenError error;
    auto port = io.Open("\\\\.\\COM3", error);
    ASSERT_TRUE(port) << "the simulator is not on COM3";
    ASSERT_TRUE(port->SetTimeLimits({})); // a read is waited for 50 ms at most
    port->WaitForInput(200);              // starts the watch's read on the quiet line
    ASSERT_EQ(driver.Pending.size(), 1u);
    for (int read = 1; read <= platform::TCommWatch::kStaleLimit + 1; ++read) {
        SCOPED_TRACE("after stalled read " + std::to_string(read));
        char buffer[64];
        std::uint32_t done = 0;
        port->Read(buffer, sizeof buffer, done); // cancelled after 50 ms
        EXPECT_EQ(done, 0u);
        EXPECT_EQ(driver.ReadsHeld, read);
        EXPECT_FALSE(port->Vanished()) << "the read's own cancel is no device gone";
        virtualWaits.clear();
        port->WaitForInput(200);
        ASSERT_EQ(virtualWaits.size(), 1u);
        EXPECT_NE(virtualWaits[0].Watched, platform::NO_WAITABLE) << "the watch was given up for steps";
        EXPECT_EQ(virtualWaits[0].TimeoutMs, 200u);
        EXPECT_FALSE(virtualWaits[0].Woke) << "the input watch woke with nothing new";
        EXPECT_EQ(driver.Pending.size(), 1u) << "only the watch's read is pending";
    }
    port.reset();
    EXPECT_TRUE(driver.Pending.empty()) << "closing ended the watch's read";
}

// A driver as Windows documents it where a byte ends the watch's read just
// as the port cancels it: the cancel finds nothing left to end, and the
// read's byte is the first of the input. The reply "QM5\r" came: 'Q' into
// the watch's read, the rest into the queue.
struct RacingDriver {
    OVERLAPPED* Watch = nullptr;
    std::uint8_t* WatchBuffer = nullptr;
    std::string Queued;
};
RacingDriver* racingDriver = nullptr;

BOOL WINAPI RacingRead(HANDLE, LPVOID buffer, DWORD size, LPDWORD, LPOVERLAPPED ov) {
    auto& driver = *racingDriver;
    if (size == platform::TCommWatch::kReadBytes) { // the watch's: pending on the quiet line
        driver.Watch = ov;
        driver.WatchBuffer = static_cast<std::uint8_t*>(buffer);
        return Hold(ov);
    }
    const DWORD n = std::min<DWORD>(size, DWORD(driver.Queued.size()));
    std::memcpy(buffer, driver.Queued.data(), n);
    driver.Queued.erase(0, n);
    ov->Internal = 0;
    ov->InternalHigh = n;
    ::SetEvent(ov->hEvent);
    return TRUE;
}
BOOL WINAPI RacingCancel(HANDLE, LPOVERLAPPED ov) {
    auto& driver = *racingDriver;
    if (ov == driver.Watch) { // the byte came first
        driver.WatchBuffer[0] = 'Q';
        ov->Internal = 0;
        ov->InternalHigh = 1;
        ::SetEvent(ov->hEvent);
        driver.Watch = nullptr;
    }
    ::SetLastError(ERROR_NOT_FOUND);
    return FALSE;
}
BOOL WINAPI RacingStatus(HANDLE, LPDWORD errors, LPCOMSTAT status) {
    *errors = 0;
    *status = COMSTAT{};
    status->cbInQue = DWORD(racingDriver->Queued.size());
    return TRUE;
}
const platform::TCommCalls racingCalls{RacingRead, platform::SystemCommCalls().WriteFile,
                                       platform::SystemCommCalls().GetOverlappedResult, RacingCancel, RacingStatus};

TEST(DriverComWatch, AByteThatEndsTheWatchsReadAsItIsCancelledComesFirstUnlessPurged) {
    HeldDriver held; // Hold() keeps its records
    heldDriver = &held;
    RacingDriver driver;
    racingDriver = &driver;
    platform::SetCommCalls(&racingCalls);
    platform::SetWaitHook(&virtualWaitHook);
    struct Restore {
        ~Restore() {
            platform::SetWaitHook(nullptr);
            platform::SetCommCalls(nullptr);
            heldDriver = nullptr;
            racingDriver = nullptr;
        }
    } restore;
    platform::TWin32SerialIo io;
    platform::TOpenError error;
    auto port = io.Open("\\\\.\\COM3", error);
    ASSERT_TRUE(port) << "the simulator is not on COM3";
    ASSERT_TRUE(port->SetTimeLimits({1, 1, 10}));

    // A reader's read: the byte comes first, then what the system queues.
    port->WaitForInput(200);
    ASSERT_NE(driver.Watch, nullptr) << "the watch's read is pending";
    driver.Queued = "M5\r";
    std::uint32_t in = 0, out = 0;
    ASSERT_TRUE(port->QueryQueues(in, out));
    EXPECT_EQ(in, 3u);
    char reply[8] = {};
    std::uint32_t done = 0;
    EXPECT_TRUE(port->Read(reply, 4, done));
    EXPECT_EQ(std::string(reply, done), "QM5\r");
    EXPECT_FALSE(port->Vanished()) << "a cancel that found nothing to end is no device gone";

    // A purge: the byte goes with the rest of the input.
    port->WaitForInput(200);
    ASSERT_NE(driver.Watch, nullptr);
    driver.Queued.clear();
    EXPECT_TRUE(port->Purge(true, false));
    ASSERT_TRUE(port->QueryQueues(in, out));
    EXPECT_EQ(in, 0u) << "the purged byte is still counted";
    EXPECT_FALSE(port->Vanished());
}

TEST(DriverComPorts, APortThatDoesNotExistDoesNotOpen) {
    TSerialPortDriver driver(nullptr);
    driver.SetPort(TPortNumber(19));
    EXPECT_FALSE(driver.Connect());
    EXPECT_FALSE(driver.Connected());
    EXPECT_EQ(driver.CountRX(), 65535u);
    EXPECT_EQ(driver.OpenError().Kind, platform::TOpenFailure::Missing);
    EXPECT_EQ(driver.OpenError().Device, "\\\\.\\COM19");
}

// The codes CreateFileW gives for a COM name, as Windows documents them (an
// exclusive port held by another program is ERROR_ACCESS_DENIED), sorted the
// way the user is told about them; NUL opens but is no serial port.
TEST(DriverComPorts, OpenErrorsSortIntoWhatTheUserIsTold) {
    using K = platform::TOpenFailure;
    const struct {
        DWORD Error;
        K Kind;
    } cases[] = {
        {ERROR_SUCCESS, K::None},
        {ERROR_FILE_NOT_FOUND, K::Missing},
        {ERROR_PATH_NOT_FOUND, K::Missing},
        {ERROR_INVALID_NAME, K::Missing},
        {ERROR_ACCESS_DENIED, K::Held},
        {ERROR_SHARING_VIOLATION, K::Held},
        {ERROR_BUSY, K::Held},
        {ERROR_PRIVILEGE_NOT_HELD, K::NotPermitted},
        {ERROR_INVALID_FUNCTION, K::NotSerial},
        {ERROR_GEN_FAILURE, K::Gone},
        {ERROR_DEVICE_NOT_CONNECTED, K::Gone},
        {ERROR_DEV_NOT_EXIST, K::Gone},
        {ERROR_DEVICE_REMOVED, K::Gone},
        {ERROR_NOT_READY, K::Gone},
        {ERROR_NOT_ENOUGH_MEMORY, K::Other},
    };
    for (const auto& c : cases) {
        const platform::TOpenError error = platform::OpenErrorOf(c.Error, "\\\\.\\COM7");
        EXPECT_EQ(error.Kind, c.Kind) << c.Error;
        EXPECT_EQ(error.SystemText.empty(), c.Error == ERROR_SUCCESS) << c.Error;
        const std::string text = platform::OpenFailureText(error);
        EXPECT_EQ(text.empty(), c.Kind == K::None) << c.Error;
        if (c.Kind != K::None) {
            EXPECT_EQ(text == error.SystemText, c.Kind == K::Other)
                << c.Error << ": the system's own words for the rest only";
        }
    }

    TSerialPortDriver nul(nullptr);
    nul.SetPortName("\\\\.\\NUL");
    EXPECT_FALSE(nul.Connect());
    EXPECT_EQ(nul.OpenError().Kind, K::NotSerial);
}

TEST(DriverComPorts, APortHeldByAnotherIsRefused) {
    if (UnderWine())
        GTEST_SKIP() << "Wine does not enforce share mode 0: a second open of COM3 succeeds there";
    TSerialPortDriver first(nullptr), second(nullptr);
    first.SetPort(pnCOM3);
    second.SetPort(pnCOM3);
    ASSERT_TRUE(first.Connect());
    EXPECT_EQ(first.OpenError().Kind, platform::TOpenFailure::None);
    EXPECT_FALSE(second.Connect());
    EXPECT_EQ(second.OpenError().Kind, platform::TOpenFailure::Held);
}

// The far side goes away while a read waits: the test run stops the
// simulator once this test says it waits (QM5_HANGUP_SIGNAL names the file
// it creates then). The read ends by its timeout, asleep; the port delivers
// nothing more, and a send ends at once.
TEST(DriverComHangUp, TheUnitVanishesWhileAReadWaits) {
    const char* signal = std::getenv("QM5_HANGUP_SIGNAL");
    if (!signal)
        GTEST_SKIP() << "run by scripts/test-windows.sh, which stops the simulator on cue";
    static std::string signalPath;
    signalPath = signal;
    TSerialPortDriver driver(nullptr);
    driver.SetPort(pnCOM3);
    driver.SetBaudRate(br115200);
    ASSERT_TRUE(driver.Connect());
    ::SetTimer(nullptr, 0, 50, [](HWND, UINT, UINT_PTR id, DWORD) {
        ::KillTimer(nullptr, id);
        HANDLE file = ::CreateFileA(signalPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ::CloseHandle(file);
    });
    char buf[16];
    // Timed on the driver's own clock, as the short reply above.
    const std::uint32_t start = platform::GetTickCount();
    const double cpuBefore = CpuMs();
    EXPECT_EQ(driver.ReadData_inTime(buf, 16, 3000), 0u);
    const std::uint32_t took = platform::TicksSince(start);
    EXPECT_GE(took, 2990u);
    EXPECT_LT(took, 8000u);
    const double cpu = CpuMs() - cpuBefore;
    std::printf("CPU during the 3 s wait after the hang-up: %.0f ms\n", cpu);
    EXPECT_LT(cpu, 300.0) << "the read must sleep while it waits, not spin";
    EXPECT_EQ(driver.ReadData_inTime(buf, 1, 200), 0u);
    const DWORD sendStart = ::GetTickCount();
    driver.SendZString("?\r");
    EXPECT_LT(::GetTickCount() - sendStart, 1500u);
}

} // namespace
