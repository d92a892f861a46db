// The serial driver on the kernel's own drivers: the 8250 driver of a 16550
// UART and usbserial/ftdi_sio of an FTDI adapter that the host pulls out and
// plugs back in. The host side answers on both lines as a QM5 unit does.
//
// Lines starting with "@@" ask the host for something ("@@unplug",
// "@@replug") or mark a moment it measures from or to ("@@vanished",
// "@@read-end", "@@first-reading").
#include "Cases.h"

#include "unit/UnitExchange.h"
#include "serial/posix/KernelLineLinux.h"
#include "serial/posix/SerialPortPosix.h"
#include "serial/SerialDrv.h"
#include "serial/SerialPortRelay.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace guest {
namespace {

// qemu is started with two -serial options, the console first and the unit's line second, so the
// console holds ttyS0 and the unit answers on ttyS1.
constexpr const char* kUart = "/dev/ttyS1";

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// CPU time of the calling thread alone. Time spent asleep doesn't count, so set against the wall
// clock it tells a sleeping wait from one that spins.
double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// All three values go to snprintf as doubles, so a format may use floating-point conversions only;
// counts are passed with %.0f. Values the format doesn't name are ignored, and text beyond 199
// characters is cut.
std::string Fmt(const char* format, double a, double b = 0, double c = 0) {
    char text[200];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

// The system's serial services, watched: which port the driver opened last
// and when a wait first found the device gone.
class WatchedSerialIo final : public platform::TSerialIo {
public:
    platform::TPosixSerialIo Io;
    // Borrowed: the relay owns the port, and ~Port clears this pointer before the port can go.
    platform::TPosixSerialPort* LastOpened = nullptr; // while it is open
    platform::TOpenError LastOpenError;
    std::string LastPortFailure; // of the last port, once it closed
    // Set by the first wait that finds the device gone and kept until the next successful open, so
    // later waits on the dead port don't move VanishedAt.
    bool SawVanish = false;
    Clock::time_point VanishedAt{};
    double VanishWait = 0; // how long the wait that saw it slept, of its limit
    std::uint32_t VanishWaitLimit = 0;
    // Counts over the whole run and is not reset by an open; a case takes the difference between
    // two readings.
    unsigned Waits = 0;

    int Fd() const { return LastOpened ? LastOpened->Fd() : -1; }
    // What failed last: the last open, or a request on the port it opened.
    std::string Why() const {
        // The order matters: a failed open comes first, then the live port's own text, then the
        // copy ~Port saved. That copy keeps the reason readable after a failed Connect has closed
        // the port again.
        return LastOpenError.Kind != platform::TOpenFailure::None ? platform::OpenFailureText(LastOpenError)
               : LastOpened                                       ? LastOpened->LastErrorText()
                                                                  : LastPortFailure;
    }

    // Hands the open to the real service, keeps its error for Why() and wraps the port so that its
    // waits pass through WaitForInput below. A refused open creates no Port, so LastOpened still
    // points to a port that is already held.
    std::shared_ptr<platform::TSerialPort> Open(const std::string& portName, platform::TOpenError& error) override {
        auto port = Io.OpenPort(portName, error);
        LastOpenError = error;
        if (!port)
            return nullptr;
        SawVanish = false;
        return std::make_shared<Port>(*this, std::move(port));
    }

private:
    // The port opened, with its waits watched.
    class Port final : public platform::TSerialPortRelay {
    public:
        // The base gets a copy of the pointer, not a moved one, because port_ is bound from the
        // same parameter right after it.
        Port(WatchedSerialIo& io, std::shared_ptr<platform::TPosixSerialPort> port)
            : TSerialPortRelay(port), io_(io), port_(*port) {
            io_.LastOpened = &port_;
        }
        // Runs before the relay base lets go of the port, so port_ can still be asked for its
        // text. LastOpened is cleared only if it is still this port; a newer one may have taken
        // its place.
        ~Port() override {
            io_.LastPortFailure = port_.LastErrorText();
            if (io_.LastOpened == &port_)
                io_.LastOpened = nullptr;
        }
        Port(const Port&) = delete;
        Port& operator=(const Port&) = delete;

        // Forwards the wait, then asks the port whether the device has gone. The first time it
        // has, the moment, the time slept and the limit of that wait are kept for the unplug
        // cases.
        void WaitForInput(std::uint32_t timeoutMs) override {
            ++io_.Waits;
            auto start = Clock::now();
            port_.WaitForInput(timeoutMs);
            if (!io_.SawVanish && port_.Vanished()) {
                io_.SawVanish = true;
                // Taken before the line is printed, so the time the console needs isn't counted as
                // part of the wait.
                io_.VanishedAt = Clock::now();
                io_.VanishWait = Ms(io_.VanishedAt - start);
                io_.VanishWaitLimit = timeoutMs;
                // The host prints the time since its device_del when this line arrives, hence the
                // flush.
                std::printf("@@vanished\n");
                std::fflush(stdout);
            }
        }

    private:
        WatchedSerialIo& io_;
        platform::TPosixSerialPort& port_; // kept by the relay
    };
};

// Points to a local of RunDeviceCases, so the helpers below may be used only while that function
// runs the cases.
WatchedSerialIo* io = nullptr;

int ModemBits() {
    int bits = 0;
    return ::ioctl(io->Fd(), TIOCMGET, &bits) == 0 ? bits : -1;
}

// The first /dev/ttyUSB* node, or "" when there is none.
std::string UsbNode() {
    // readdir gives no fixed order, so the smallest name is kept. The comparison is by text: of
    // ttyUSB1 and ttyUSB0 it returns /dev/ttyUSB0, but ttyUSB10 would come before ttyUSB2.
    std::string found;
    if (DIR* dir = ::opendir("/dev")) {
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name.rfind("ttyUSB", 0) == 0 && (found.empty() || "/dev/" + name < found))
                found = "/dev/" + name;
        }
        ::closedir(dir);
    }
    return found;
}

// The adapter's node appears some time after it is plugged in, and the first
// open right after can fail while the kernel still sets it up.
bool ConnectWhenReady(TSerialPortDriver& driver, std::string& node, std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        // Looked up afresh on each try, since a re-plugged adapter may come back under another
        // number. The caller's node is left at the last name seen, or empty, even when the limit
        // runs out.
        node = UsbNode();
        if (!node.empty()) {
            driver.SetPortName(node);
            if (driver.Connect())
                return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Line settings as the kernel reports them after a connect at `rate`.
void CheckLineSettings(CaseReport& c, const char* device, std::uint32_t rate) {
    // Asks the kernel through the open port's descriptor instead of trusting what the driver was
    // told to set. The driver must be connected.
    termios t{};
    std::uint32_t reported = 0;
    c.Check(::tcgetattr(io->Fd(), &t) == 0, "tcgetattr");
    c.Check(platform::detail::ReadBaudRate(io->Fd(), reported) && reported == rate,
            std::string(device) + ": rate reads back " + std::to_string(reported) + ", wanted " + std::to_string(rate));
    // The data size is a field of several bits, so it is masked with CSIZE and compared whole; CS7
    // shares a bit with CS8 and would pass a plain bit test.
    c.Check((t.c_cflag & CSIZE) == CS8 && !(t.c_cflag & (PARENB | CSTOPB | CRTSCTS)), "8N1 without RTS/CTS");
    c.Check((t.c_cflag & (CLOCAL | CREAD)) == (CLOCAL | CREAD), "CLOCAL and CREAD");
    c.Check(!(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) && !(t.c_oflag & OPOST), "raw");
    c.Check(!(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | ISTRIP)), "no input processing");
    // With both at 0 a read returns at once with whatever is there, even nothing. The sleeping is
    // then left to WaitForInput, and CheckEmptyRead depends on this.
    c.Check(t.c_cc[VMIN] == 0 && t.c_cc[VTIME] == 0, "VMIN = VTIME = 0");
    int bits = ModemBits();
    // The sign is tested first because the -1 of a failed ioctl has every bit set and would look
    // like both lines raised.
    c.Check(bits >= 0 && (bits & TIOCM_DTR) && (bits & TIOCM_RTS), "DTR and RTS raised (TIOCMGET)");
}

// The exchanges of the unit protocol, with round trips measured on "M".
void CheckExchanges(CaseReport& c, TSerialPortDriver& driver) {
    // Generous limits: the guest runs in software emulation on a busy host.
    // The program's own limits (50 and 100 ms) are reported against the
    // measured round trips instead.
    constexpr unsigned limit = 2000;
    char command[8];
    char reply[16];
    // Every call overwrites the one buffer, so a result is good only until the next call. The
    // commands used here have at most two characters, well within its 8 bytes.
    auto cmd = [&](const char* text) {
        std::strcpy(command, text);
        return command;
    };
    c.Check(CommandUnit(&driver, cmd("?"), "OK", limit), "\"?\" answered OK");
    c.Check(QueryUnit(&driver, cmd("U?"), reply, 3, limit) && std::string(reply) == "QM5", "\"U?\" gives QM5");
    c.Check(QueryUnit(&driver, cmd("V?"), reply, 4, limit) && std::strlen(reply) == 4, "\"V?\" gives 4 characters");
    c.Check(QueryUnit(&driver, cmd("F?"), reply, 2, limit) && reply[1] == '5', "\"F?\" gives code 5");
    c.Check(CommandUnit(&driver, cmd("F7"), "OK", limit), "\"F7\" answered OK");
    for (const char* command7 : {"M", "PP", "PM"})
        c.Check(QueryUnit(&driver, cmd(command7), reply, 7, limit) && std::strlen(reply) == 7,
                std::string(command7) + " gives 7 characters");
    for (const char* setting : {"ZS", "ZR", "PS", "PH", "PR"})
        c.Check(CommandUnit(&driver, cmd(setting), "OK", limit), std::string(setting) + " answered OK");

    std::vector<double> trips;
    for (int i = 0; i < 20; ++i) {
        auto start = Clock::now();
        // A failed reading adds no time, so the size of trips also counts the successes and the
        // figures cover answered readings only.
        if (QueryUnit(&driver, cmd("M"), reply, 7, limit))
            trips.push_back(Ms(Clock::now() - start));
    }
    c.Check(trips.size() == 20, "20 readings of \"M\"");
    if (!trips.empty()) {
        std::sort(trips.begin(), trips.end());
        // With all 20 readings the median is element 10 of the sorted times, the upper of the two
        // middle ones.
        c.Note(Fmt("round trip of \"M\": median %.1f ms, max %.1f ms", trips[trips.size() / 2], trips.back()));
    }
}

// Every frame given: data bits x parities x stop bits, each read back as set.
void CheckFrames(CaseReport& c, TSerialPortDriver& driver, const std::vector<TDataBits>& sizes,
                 const std::vector<TParity>& parities) {
    // The 16550 is given 4 sizes x 5 parities x 3 stop settings = 60 frames and the adapter 2 x 3
    // x 3 = 18. The 3 x 2 flow control pairs below make that 66 and 24 tried.
    int taken = 0, tried = 0;
    for (TDataBits size : sizes)
        for (TParity parity : parities)
            for (TStopBits stop : {sb1BITS, sb1HALFBITS, sb2BITS}) {
                driver.SetDataBits(size);
                driver.SetParity(parity);
                driver.SetStopBits(stop);
                ++tried;
                // The message shows the data bits as the enumerator's value plus 5; parity and
                // stop bits appear as their plain enumerator values.
                if (c.Check(driver.ApplyCOMSettings(), "frame " + std::to_string(size + 5) + "/" +
                                                           std::to_string(parity) + "/" + std::to_string(stop) +
                                                           " taken: " + io->Why()))
                    ++taken;
            }
    for (THwFlowControl flow : {hfNONE, hfRTSCTS, hfNONERTSON})
        for (TSwFlowControl sw : {sfXONXOFF, sfNONE}) {
            driver.SetHwFlowControl(flow);
            driver.SetSwFlowControl(sw);
            ++tried;
            if (c.Check(driver.ApplyCOMSettings(),
                        "flow control " + std::to_string(flow) + "/" + std::to_string(sw) + " taken: " + io->Why()))
                ++taken;
        }
    // The driver is shared with the cases that follow, so the frame goes back to 8N1. Flow control
    // stays at the last pair tried, hfNONERTSON with sfNONE. Nothing is applied here; in both runs
    // the next case disconnects and connects again.
    driver.SetDataBits(db8BITS);
    driver.SetParity(ptNONE);
    driver.SetStopBits(sb1BITS);
    c.Note(Fmt("%.0f of %.0f settings taken and read back", taken, tried));
}

void CheckModemLines(CaseReport& c, TSerialPortDriver& driver) {
    // Each line is dropped through the driver and read back from the kernel. A failed ioctl gives
    // -1, whose bits are all set, so it fails these two checks as well. Both lines are raised
    // again at the end for the later cases.
    driver.ToggleDTR(false);
    c.Check(!(ModemBits() & TIOCM_DTR), "DTR dropped");
    driver.ToggleRTS(false);
    c.Check(!(ModemBits() & TIOCM_RTS), "RTS dropped");
    driver.ToggleDTR(true);
    driver.ToggleRTS(true);
    int bits = ModemBits();
    c.Check((bits & TIOCM_DTR) && (bits & TIOCM_RTS), "DTR and RTS raised again");
    // qemu reports CTS, DSR and carrier when its far end has no modem lines.
    TLineStatusSet status = driver.GetLineStatus();
    c.Check(status.Contains(lsCTS) && status.Contains(lsDSR), "line status has CTS and DSR");
    c.Check(!status.Contains(lsRING), "line status without RING");
}

// An empty port reads 0 bytes and is still there.
void CheckEmptyRead(CaseReport& c, TSerialPortDriver& driver) {
    // Bytes left from earlier exchanges would make the port look non-empty.
    driver.FlushBuffers(true, true);
    char buf[4];
    // Starts at a value the 4-byte read can't produce, so a Read that doesn't set it fails the
    // check.
    std::uint32_t done = 99;
    io->LastOpened->Read(buf, sizeof buf, done);
    c.Check(done == 0, "nothing read from an empty port");
    // A hung-up terminal also reads as 0 bytes, so the port has to tell the two apart.
    c.Check(!io->LastOpened->Vanished(), "an empty read is no hang-up");
}

// A second opener of a held port: root is refused by the advisory lock, any
// other user by the kernel's exclusive mode (which root bypasses).
void CheckExclusive(CaseReport& c, TSerialPortDriver& driver, const std::string& node) {
    ::chmod(node.c_str(), 0666); // so that only the exclusive mode can refuse
    TSerialPortDriver second(nullptr);
    second.SetPortName(node);
    c.Check(!second.Connect(), "a second open by root is refused");

    auto openAsNobody = [&]() -> int {
        // Giving up root can't be undone, so it happens in a child and the test itself stays root.
        // The child's exit code carries the outcome: 0 for opened, the error number for a refusal,
        // 100 if the ids could not be changed, 101 for any other failure. _exit leaves the
        // parent's copied output buffers and objects alone.
        pid_t child = ::fork();
        if (child == 0) {
            // The group goes first; after setuid the process no longer has the right to change it.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(100);
            TSerialPortDriver other(nullptr);
            other.SetPortName(node);
            if (other.Connect())
                ::_exit(0);
            // The system's words for the error that refused it, as its number.
            for (int error : {EBUSY, EWOULDBLOCK, EACCES})
                if (other.OpenError().SystemText == std::strerror(error))
                    ::_exit(error);
            ::_exit(101);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // -1 stands for a child that didn't exit by itself, such as one ended by a signal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    int held = openAsNobody();
    c.Check(held == EBUSY, "uid 65534 refused with EBUSY while held (got " + std::to_string(held) + ")");
    driver.Disconnect();
    // The same attempt has to succeed now, which shows that the earlier refusal came from the hold
    // and not from the node's permissions.
    int free = openAsNobody();
    c.Check(free == 0, "uid 65534 opens it once it is free (got " + std::to_string(free) + ")");
    // The caller's next cases use this driver and expect it connected.
    c.Check(driver.Connect(), "connect again");
}

// One driver serves all the cases in turn, so each case starts from the settings and the
// connection the one before it left.
void UartCases(Run& run) {
    TSerialPortDriver driver(nullptr);
    driver.SetPortName(kUart);
    for (TBaudRate rate : {br115200, br38400}) {
        const std::string name = "16550 at " + std::to_string(BaudRateOf(rate));
        run.Case(name + ": line settings read back as programmed", [&](CaseReport& c) {
            // Closed first, so that Connect has to program the new rate on a freshly opened port.
            driver.Disconnect();
            driver.SetBaudRate(rate);
            if (!c.Check(driver.Connect(), "connect: " + io->Why()))
                return;
            CheckLineSettings(c, kUart, BaudRateOf(rate));
        });
        run.Case(name + ": unit exchanges", [&](CaseReport& c) { CheckExchanges(c, driver); });
    }
    run.Case("16550: every frame and flow control is taken", [&](CaseReport& c) {
        CheckFrames(c, driver, {db5BITS, db6BITS, db7BITS, db8BITS}, {ptNONE, ptODD, ptEVEN, ptMARK, ptSPACE});
    });
    run.Case("16550: a rate beyond the UART fails the connection", [&](CaseReport& c) {
        driver.Disconnect();
        // A PC's 16550 divides 115200 by a whole number, so 250000 would need a divisor below 1.
        // The same holds for 128000 and 256000 further down.
        driver.SetBaudRateValue(250000);
        c.Check(!driver.Connect(), "250000 bit/s refused");
        c.Check(!driver.Connected(), "port left closed");
        c.Check(io->Why().find("not taken") != std::string::npos, "reason kept: " + io->Why());
        for (TBaudRate rate : {br128000, br256000}) {
            driver.SetBaudRate(rate);
            c.Check(!driver.Connect(), std::to_string(BaudRateOf(rate)) + " refused");
        }
        // 14400 is exactly 115200 / 8. 56000 would need 2.06; the divisor 2 gives 57600, about 3 %
        // off, and the rate still has to be taken.
        for (TBaudRate rate : {br14400, br56000, br115200}) {
            driver.SetBaudRate(rate);
            c.Check(driver.Connect(), std::to_string(BaudRateOf(rate)) + " taken");
            driver.Disconnect();
        }
        // The refusals so far came from Connect. The port is opened at a good rate here so that
        // ApplyCOMSettings is tried on a live connection too, and it ends at 115200, connected,
        // for the cases below.
        driver.SetBaudRate(br115200);
        c.Check(driver.Connect(), "connect");
        driver.SetBaudRateValue(250000);
        c.Check(!driver.ApplyCOMSettings(), "changing to 250000 while open fails");
        driver.SetBaudRate(br115200);
        c.Check(driver.ApplyCOMSettings(), "back to 115200");
    });
    run.Case("16550: modem lines", [&](CaseReport& c) { CheckModemLines(c, driver); });
    run.Case("16550: empty read", [&](CaseReport& c) { CheckEmptyRead(c, driver); });
    run.Case("16550: held port refused to a second opener", [&](CaseReport& c) { CheckExclusive(c, driver, kUart); });
}

void UsbCases(Run& run) {
    TSerialPortDriver driver(nullptr);
    driver.SetBaudRate(br115200);
    std::string node;
    run.Case("FTDI adapter: appears and connects", [&](CaseReport& c) {
        c.Check(ConnectWhenReady(driver, node, 30s), "connect to " + node + ": " + io->Why());
    });
    // Without the adapter the remaining cases could only fail in a row. The failed case above
    // already makes the run fail.
    if (!driver.Connected())
        return;
    for (TBaudRate rate : {br115200, br38400}) {
        const std::string name = "FTDI adapter at " + std::to_string(BaudRateOf(rate));
        run.Case(name + ": line settings read back as programmed", [&](CaseReport& c) {
            driver.Disconnect();
            driver.SetBaudRate(rate);
            if (!c.Check(driver.Connect(), "connect: " + io->Why()))
                return;
            CheckLineSettings(c, node.c_str(), BaudRateOf(rate));
        });
        run.Case(name + ": unit exchanges", [&](CaseReport& c) { CheckExchanges(c, driver); });
    }
    // An FT232 does 7 or 8 data bits; ftdi_sio keeps the previous size when
    // asked for 6. qemu's model turns 5 data bits into 8 and ignores mark and
    // space parity without a sign through termios, so those are left out.
    run.Case("FTDI adapter: frames and flow control are taken", [&](CaseReport& c) {
        CheckFrames(c, driver, {db7BITS, db8BITS}, {ptNONE, ptODD, ptEVEN});
    });
    run.Case("FTDI adapter: 6 data bits, which it cannot do, fail the connection", [&](CaseReport& c) {
        driver.Disconnect();
        driver.SetDataBits(db6BITS);
        c.Check(!driver.Connect(), "6 data bits refused");
        c.Check(!driver.Connected(), "port left closed");
        // The size has to be set back before connecting, as the remaining cases need the port open
        // with 8 data bits.
        driver.SetDataBits(db8BITS);
        c.Check(driver.Connect(), "8 data bits taken: " + io->Why());
    });
    run.Case("FTDI adapter: modem lines", [&](CaseReport& c) { CheckModemLines(c, driver); });
    run.Case("FTDI adapter: empty read", [&](CaseReport& c) { CheckEmptyRead(c, driver); });
    run.Case("FTDI adapter: held port refused to a second opener",
             [&](CaseReport& c) { CheckExclusive(c, driver, node); });

    // Each cycle ends with the adapter connected again, and the next one starts from that. If a
    // re-plug fails, the later cycles stop at their first check.
    for (int cycle = 1; cycle <= 3; ++cycle) {
        run.Case("FTDI adapter pulled out during a read, cycle " + std::to_string(cycle), [&](CaseReport& c) {
            if (!c.Check(driver.Connected(), "connected before the unplug"))
                return;
            constexpr std::uint32_t timeout = 3000;
            char buf[8];
            unsigned waitsBefore = io->Waits;
            // Asked for just before the read begins, so the adapter goes while the read is
            // waiting. The unit sends nothing unless it gets a command, so no input can end the
            // read early.
            std::printf("@@unplug\n");
            std::fflush(stdout);
            double cpuBefore = ThreadCpuMs();
            auto start = Clock::now();
            std::uint32_t got = driver.ReadData_inTime(buf, sizeof buf, timeout);
            auto end = Clock::now();
            double cpu = ThreadCpuMs() - cpuBefore;
            std::printf("@@read-end\n");
            std::fflush(stdout);
            double waited = Ms(end - start);
            c.Check(got == 0, "the read got nothing");
            c.Check(io->SawVanish && io->LastOpened->Vanished(), "the device is seen as gone");
            // A vanished device must not cut the read short: it lasts its full 3000 ms, with 5 ms
            // allowed for rounding. The upper bound of 8000 ms leaves room for slow emulation.
            c.Check(waited >= timeout - 5 && waited < timeout + 5000,
                    Fmt("the read ended by its timeout (%.0f ms of %.0f)", waited, timeout));
            if (io->SawVanish) {
                double after = Ms(end - io->VanishedAt);
                c.Note(Fmt("gone noticed %.0f ms into the read; read ended %.0f ms later; CPU of the read %.1f ms",
                           Ms(io->VanishedAt - start), after, cpu));
                c.Note(Fmt("the wait that saw it slept %.0f ms of its %.0f ms limit", io->VanishWait,
                           io->VanishWaitLimit));
            }
            // A poll on a hung-up descriptor returns at once, so a loop that went on polling would
            // burn CPU until the timeout. For a read of 3000 ms the limit is 450 ms of CPU; the
            // count of waits below catches the same fault from another side.
            c.Check(cpu < 0.15 * waited, Fmt("the waiting read used %.1f ms of CPU in %.0f ms", cpu, waited));
            c.Check(io->Waits - waitsBefore < 100,
                    "the wait slept (" + std::to_string(io->Waits - waitsBefore) + " wake-ups)");
            c.Check(driver.CountRX() == 0 && driver.OutFreeSpace() == 0, "no input and no room once gone");
            auto sendStart = Clock::now();
            c.Check(!driver.SendZString("M\r"), "a send to the gone adapter fails");
            // The send has to notice that the device is gone instead of waiting for room that
            // never comes.
            c.Check(Clock::now() - sendStart < 500ms, "...at once");
            // The old descriptor stays dead after a re-plug, so it is closed here and the adapter
            // is opened anew below.
            driver.Disconnect();
            c.Check(!driver.Connected(), "disconnected");

            // The host sends device_add only once qemu has also reported the old device deleted,
            // whichever of the two comes last.
            std::printf("@@replug\n");
            std::fflush(stdout);
            auto replugged = Clock::now();
            if (c.Check(ConnectWhenReady(driver, node, 30s), "connect after the re-plug: " + io->Why())) {
                c.Note(Fmt("connected again %.0f ms after asking for the re-plug", Ms(Clock::now() - replugged)));
                char command[8] = "?";
                // An open alone doesn't show that data flows, so a full exchange with the unit is
                // made over the new connection.
                c.Check(CommandUnit(&driver, command, "OK", 2000), "the unit answers on the re-plugged adapter");
            }
        });
    }
    // Leaves the adapter free for LogCases, which would be refused a port that is still held.
    driver.Disconnect();
}

} // namespace

// The watcher is installed before any driver exists, so every open goes through it. The drivers
// are locals of the case functions and close their ports while the watcher still lives, and it is
// taken out before it goes out of scope. The result is 0 only if at least one case passed and none
// failed.
int RunDeviceCases() {
    WatchedSerialIo watched;
    io = &watched;
    platform::SetSerialIo(&watched);
    Run run;
    UartCases(run);
    UsbCases(run);
    LogCases(run);
    platform::SetSerialIo(nullptr);
    return run.Finish();
}

} // namespace guest
