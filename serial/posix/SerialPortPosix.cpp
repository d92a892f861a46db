#include "serial/posix/SerialPortPosix.h"
#include "serial/PortKinds.h"
#include "ports/PortMap.h"
#include "serial/posix/KernelLineLinux.h"
#include "serial/posix/TermiosSettings.h"
#include "platform/Wait.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace platform {
namespace {

// Errors after which the device cannot come back on this descriptor.
bool DeviceGone(int error) {
    return error == EIO || error == ENXIO || error == ENODEV || error == EBADF;
}

// Devices without modem lines (a pseudo-terminal) refuse the requests; that
// is no failure of programming the port.
bool NoModemLines(int error) {
    return error == ENOTTY || error == EINVAL;
}

// A terminal that someone works at has a size: terminal emulators, ssh and
// the console give it one, for line editing and full-screen programs. A line
// to a device (a serial adapter, a simulator's pseudo-terminal) has none.
bool SomeonesTerminal(int fd) {
    winsize size{};
    return ::ioctl(fd, TIOCGWINSZ, &size) == 0 && (size.ws_row != 0 || size.ws_col != 0);
}

} // namespace

bool TPosixSerialPort::Fail(const std::string& what, int error) {
    FLastError = error;
    FLastErrorText = what + ": " + std::strerror(error);
    if (DeviceGone(error))
        FGone = true;
    // A line for whoever looks into why a port does not open or program.
    static const bool debug = std::getenv("QM5_DEBUG") != nullptr;
    if (debug)
        std::fprintf(stderr, "qm5: %s\n", FLastErrorText.c_str());
    return false;
}

// A device that went away reports a hang-up or an error when polled; a 0
// from read() alone may just mean that nothing is queued.
bool TPosixSerialPort::HungUp() {
    pollfd watch{FFd, POLLIN, 0};
    if (::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLHUP | POLLERR | POLLNVAL)))
        FGone = true;
    return FGone;
}

std::shared_ptr<TPosixSerialPort> TPosixSerialIo::OpenPort(const std::string& portName, TOpenError& error) {
    const std::string path = ResolvePortName(TPortName::FromSystemName(portName));
    error = {};
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Recorded only: whoever opened the port tells the user why it failed.
        error = OpenErrorOf(errno, path);
        return nullptr;
    }
    // Another program holds the port: refuse, as an exclusive open would.
    if (!::isatty(fd) || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ioctl(fd, TIOCEXCL) != 0) {
        error = OpenErrorOf(errno, path);
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<TPosixSerialPort>(fd);
}

TPosixSerialPort::TPosixSerialPort(int fd) : FFd(fd) {
    FFoundKept = detail::SaveLineSettings(fd, FFound);
    // A line to a unit gets its settings back without local echo: a reply
    // that comes after the port was closed (the program gave up waiting for
    // it) would otherwise go back to the unit and spoil its next command.
    // Someone's terminal gets them back exactly, echo and all.
    if (FFoundKept && !SomeonesTerminal(fd))
        detail::DropLocalEcho(FFound);
}

TPosixSerialPort::~TPosixSerialPort() {
    // The exclusive mode outlives our descriptor while anyone else keeps the
    // tty open; without clearing it, nobody but root could open it again.
    ::ioctl(FFd, TIOCNXCL);
    // close() waits up to half a minute for unsent output to drain (flow
    // control holding it back, a wedged adapter): discard it, so that quitting
    // and a new connection check never freeze the window.
    ::tcflush(FFd, TCOFLUSH);
    // Whatever the name led to gets its own settings back (a device that
    // went away refuses, which is no matter).
    if (FChanged && FFoundKept)
        detail::RestoreLineSettings(FFd, FFound);
    ForgetWaitable(FFd);
    ::close(FFd);
}

bool TPosixSerialPort::Program(const TDeviceControl& s) {
    termios current{};
    if (::tcgetattr(FFd, &current) != 0)
        return Fail("tcgetattr", errno);
    termios t{};
    bool arbitraryRate = false;
    if (!detail::ToTermios(s, current, t, arbitraryRate))
        return Fail("character size " + std::to_string(unsigned(s.ByteSize)), EINVAL);
    FChanged = true; // a refused request may still have taken a part
    if (::tcsetattr(FFd, TCSANOW, &t) != 0)
        return Fail("tcsetattr", errno);
    if (arbitraryRate && !detail::SetArbitraryBaudRate(FFd, s.BaudRate)) {
        const int error = errno;
        return Fail("arbitrary rate " + std::to_string(s.BaudRate), error);
    }
    // A request succeeds when any part of it was taken, and a driver keeps
    // its previous rate when it cannot do the new one: read everything back.
    termios applied{};
    std::uint32_t rate = 0;
    if (::tcgetattr(FFd, &applied) != 0)
        return Fail("tcgetattr", errno);
    if (!detail::ReadBaudRate(FFd, rate))
        return Fail("TCGETS2", errno);
    const detail::TLineFrame wanted = detail::RequestedFrame(s);
    const detail::TLineFrame taken = detail::FrameOf(applied, rate);
    if (taken != wanted)
        return Fail("settings not taken: asked " + detail::FrameText(wanted) + ", port has " + detail::FrameText(taken),
                    EINVAL);

    int dtr = TIOCM_DTR, rts = TIOCM_RTS;
    if (::ioctl(FFd, s.DtrOn ? TIOCMBIS : TIOCMBIC, &dtr) != 0 && !NoModemLines(errno))
        return Fail("DTR", errno);
    if (s.Rts != TRtsMode::Handshake) {
        if (::ioctl(FFd, s.Rts == TRtsMode::High ? TIOCMBIS : TIOCMBIC, &rts) != 0 && !NoModemLines(errno))
            return Fail("RTS", errno);
    }
    return true;
}

bool TPosixSerialPort::SetQueueSizes(std::uint32_t inBytes, std::uint32_t) {
    // The kernel sizes its tty queues itself; the input size bounds how much
    // we take into our own queue.
    FInQueueSize = std::max<std::uint32_t>(inBytes, 1);
    return true;
}

bool TPosixSerialPort::SetTimeLimits(const TTimeLimits& limits) {
    FLimits = limits;
    return true;
}

bool TPosixSerialPort::Purge(bool input, bool output) {
    if (input) {
        FReceived.clear();
        FLeftInKernel = 0;
    }
    int which = input && output ? TCIOFLUSH : input ? TCIFLUSH : output ? TCOFLUSH : -1;
    if (which < 0)
        return true;
    if (::tcflush(FFd, which) != 0) {
        Fail("tcflush", errno);
        return false;
    }
    return true;
}

void TPosixSerialPort::TakeFromKernel() {
    int available = 0;
    if (::ioctl(FFd, FIONREAD, &available) != 0) {
        Fail("FIONREAD", errno);
        FGone = true; // a tty that cannot say what it holds is of no use any more
        return;
    }
    std::uint32_t room = FInQueueSize > FReceived.size() ? FInQueueSize - std::uint32_t(FReceived.size()) : 0;
    std::uint32_t take = std::min<std::uint32_t>(std::uint32_t(std::max(available, 0)), room);
    if (take > 0) {
        size_t old = FReceived.size();
        FReceived.resize(old + take);
        ssize_t got = ::read(FFd, FReceived.data() + old, take);
        if (got < 0) {
            FReceived.resize(old);
            if (errno != EAGAIN && errno != EINTR)
                Fail("read", errno);
        } else {
            FReceived.resize(old + size_t(got));
            if (got == 0) // nothing after all, or the device hung up
                HungUp();
        }
        available = std::max(0, available - int(std::max<ssize_t>(got, 0)));
    }
    FLeftInKernel = std::uint32_t(std::max(available, 0));
}

bool TPosixSerialPort::QueryQueues(std::uint32_t& inQueue, std::uint32_t& outQueue) {
    inQueue = outQueue = 0;
    if (FGone)
        return false;
    TakeFromKernel();
    if (FGone)
        return false;
    int pendingOut = 0;
    if (::ioctl(FFd, TIOCOUTQ, &pendingOut) != 0) {
        Fail("TIOCOUTQ", errno);
        return false;
    }
    inQueue = std::uint32_t(FReceived.size()) + FLeftInKernel;
    outQueue = std::uint32_t(std::max(pendingOut, 0));
    return true;
}

bool TPosixSerialPort::Read(void* buf, std::uint32_t size, std::uint32_t& done) {
    done = 0;
    auto* out = static_cast<std::uint8_t*>(buf);
    std::uint32_t fromQueue = std::min<std::uint32_t>(size, std::uint32_t(FReceived.size()));
    if (fromQueue > 0) {
        std::memcpy(out, FReceived.data(), fromQueue);
        FReceived.erase(FReceived.begin(), FReceived.begin() + fromQueue);
        done = fromQueue;
    }
    if (done == size || FGone)
        return done > 0 || size == 0;
    ssize_t got = ::read(FFd, out + done, size - done);
    if (got > 0) {
        done += std::uint32_t(got);
        FLeftInKernel = FLeftInKernel > std::uint32_t(got) ? FLeftInKernel - std::uint32_t(got) : 0;
    } else if (got == 0) {
        HungUp(); // with VMIN = VTIME = 0 an empty tty reads 0 too
    } else if (errno != EAGAIN && errno != EINTR) {
        Fail("read", errno);
        return done > 0;
    }
    return true;
}

bool TPosixSerialPort::Write(const void* buf, std::uint32_t size, std::uint32_t& done) {
    done = 0;
    if (FGone)
        return false;
    const auto* in = static_cast<const std::uint8_t*>(buf);
    // A write call hands over what it can within the write limit.
    int limitMs = int(std::min<std::uint32_t>(FLimits.WriteTotalMs, 1000));
    bool waited = false;
    while (done < size) {
        ssize_t put = ::write(FFd, in + done, size - done);
        if (put > 0) {
            done += std::uint32_t(put);
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && errno != EAGAIN) {
            Fail("write", errno);
            return done > 0;
        }
        if (waited || limitMs == 0)
            break;
        pollfd watch{FFd, POLLOUT, 0};
        if (::poll(&watch, 1, limitMs) > 0 && (watch.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            FGone = true;
            break;
        }
        waited = true;
    }
    return true;
}

bool TPosixSerialPort::GetModemLines(std::uint8_t& lines) {
    lines = 0;
    int bits = 0;
    if (::ioctl(FFd, TIOCMGET, &bits) != 0) {
        Fail("TIOCMGET", errno);
        return false;
    }
    if (bits & TIOCM_CTS)
        lines |= mlCTS;
    if (bits & TIOCM_DSR)
        lines |= mlDSR;
    if (bits & TIOCM_RNG)
        lines |= mlRING;
    if (bits & TIOCM_CAR)
        lines |= mlCD;
    return true;
}

bool TPosixSerialPort::SetModemLine(TModemControl line, bool on) {
    int bit = line == TModemControl::DTR ? TIOCM_DTR : TIOCM_RTS;
    if (::ioctl(FFd, on ? TIOCMBIS : TIOCMBIC, &bit) != 0) {
        Fail(line == TModemControl::DTR ? "DTR" : "RTS", errno);
        return false;
    }
    return true;
}

void TPosixSerialPort::WaitForInput(std::uint32_t timeoutMs) {
    // Watch the descriptor only when its readiness means news: a device that
    // hung up, or input we could not take in, would keep it readable and
    // turn the wait into a spin.
    const bool watch = !FGone && FLeftInKernel == 0;
    WaitForSignalOrMessages(watch ? FFd : NO_WAITABLE, timeoutMs);
    // A device that hung up without failing the queue query would wake
    // every wait at once. (A handler run by the wait may have closed the
    // port: its caller keeps it, and the descriptor, until this returns.)
    if (watch)
        HungUp();
}

void TPosixSerialPort::WaitForOutputRoom(std::uint32_t timeoutMs) {
    // Output drains at the line rate; a short sleep between checks costs
    // little and cannot spin, whatever the device reports.
    ::poll(nullptr, 0, int(std::min<std::uint32_t>(timeoutMs, 2)));
}

bool TPosixSerialPort::Vanished() {
    return FGone;
}

TSerialIo& LocalSerialIo() {
    static TPosixSerialIo system;
    return system;
}

} // namespace platform
