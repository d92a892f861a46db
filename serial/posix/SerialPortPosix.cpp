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

TPosixSerialIo::TPort* TPosixSerialIo::Find(THandle h) {
    auto it = FPorts.find(h);
    return it == FPorts.end() ? nullptr : &it->second;
}

void TPosixSerialIo::NoteFailure(TPort& port, int error) {
    if (DeviceGone(error))
        port.Gone = true;
}

bool TPosixSerialIo::Fail(TPort* port, const std::string& what, int error) {
    FLastError = error;
    FLastErrorText = what + ": " + std::strerror(error);
    if (port)
        NoteFailure(*port, error);
    // A line for whoever looks into why a port does not open or program.
    static const bool debug = std::getenv("QM5_DEBUG") != nullptr;
    if (debug)
        std::fprintf(stderr, "qm5: %s\n", FLastErrorText.c_str());
    return false;
}

// Recorded only: whoever opened the port tells the user why it failed.
void TPosixSerialIo::FailOpen(const std::string& device, const std::string& what, int error) {
    FLastOpen = OpenErrorOf(error, device);
    FLastError = error;
    FLastErrorText = what + ": " + std::strerror(error);
}

// A device that went away reports a hang-up or an error when polled; a 0
// from read() alone may just mean that nothing is queued.
bool TPosixSerialIo::HungUp(TPort& port) {
    pollfd watch{port.Fd, POLLIN, 0};
    if (::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLHUP | POLLERR | POLLNVAL)))
        port.Gone = true;
    return port.Gone;
}

THandle TPosixSerialIo::Open(const std::string& portName) {
    const std::string path = ResolvePortName(TPortName::FromSystemName(portName));
    FLastOpen = {};
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        FailOpen(path, "open " + path, error);
        return INVALID_HANDLE;
    }
    // Another program holds the port: refuse, as an exclusive open would.
    const char* refused = !::isatty(fd)                         ? "not a terminal: "
                          : ::flock(fd, LOCK_EX | LOCK_NB) != 0 ? "flock "
                          : ::ioctl(fd, TIOCEXCL) != 0          ? "TIOCEXCL "
                                                                : nullptr;
    if (refused) {
        const int error = errno;
        FailOpen(path, refused + path, error);
        ::close(fd);
        return INVALID_HANDLE;
    }
    TPort port;
    port.Fd = fd;
    port.FoundKept = detail::SaveLineSettings(fd, port.Found);
    // A line to a unit gets its settings back without local echo: a reply
    // that comes after the port was closed (the program gave up waiting for
    // it) would otherwise go back to the unit and spoil its next command.
    // Someone's terminal gets them back exactly, echo and all.
    if (port.FoundKept && !SomeonesTerminal(fd))
        detail::DropLocalEcho(port.Found);
    FPorts[THandle(fd)] = std::move(port);
    return THandle(fd);
}

bool TPosixSerialIo::Close(THandle h) {
    TPort* port = Find(h);
    if (!port)
        return false;
    // The exclusive mode outlives our descriptor while anyone else keeps the
    // tty open; without clearing it, nobody but root could open it again.
    ::ioctl(port->Fd, TIOCNXCL);
    // close() waits up to half a minute for unsent output to drain (flow
    // control holding it back, a wedged adapter): discard it, so that quitting
    // and a new connection check never freeze the window.
    ::tcflush(port->Fd, TCOFLUSH);
    // Whatever the name led to gets its own settings back (a device that
    // went away refuses, which is no matter).
    if (port->Changed && port->FoundKept)
        detail::RestoreLineSettings(port->Fd, port->Found);
    ForgetWaitable(port->Fd);
    bool closed = ::close(port->Fd) == 0;
    FPorts.erase(h);
    return closed;
}

bool TPosixSerialIo::Program(THandle h, const TDeviceControl& s) {
    TPort* port = Find(h);
    if (!port)
        return false;
    termios current{};
    if (::tcgetattr(port->Fd, &current) != 0)
        return Fail(port, "tcgetattr", errno);
    termios t{};
    bool arbitraryRate = false;
    if (!detail::ToTermios(s, current, t, arbitraryRate))
        return Fail(port, "character size " + std::to_string(unsigned(s.ByteSize)), EINVAL);
    port->Changed = true; // a refused request may still have taken a part
    if (::tcsetattr(port->Fd, TCSANOW, &t) != 0)
        return Fail(port, "tcsetattr", errno);
    if (arbitraryRate && !detail::SetArbitraryBaudRate(port->Fd, s.BaudRate)) {
        const int error = errno;
        return Fail(port, "arbitrary rate " + std::to_string(s.BaudRate), error);
    }
    // A request succeeds when any part of it was taken, and a driver keeps
    // its previous rate when it cannot do the new one: read everything back.
    termios applied{};
    std::uint32_t rate = 0;
    if (::tcgetattr(port->Fd, &applied) != 0)
        return Fail(port, "tcgetattr", errno);
    if (!detail::ReadBaudRate(port->Fd, rate))
        return Fail(port, "TCGETS2", errno);
    const detail::TLineFrame wanted = detail::RequestedFrame(s);
    const detail::TLineFrame taken = detail::FrameOf(applied, rate);
    if (taken != wanted)
        return Fail(port,
                    "settings not taken: asked " + detail::FrameText(wanted) + ", port has " + detail::FrameText(taken),
                    EINVAL);

    int dtr = TIOCM_DTR, rts = TIOCM_RTS;
    if (::ioctl(port->Fd, s.DtrOn ? TIOCMBIS : TIOCMBIC, &dtr) != 0 && !NoModemLines(errno))
        return Fail(port, "DTR", errno);
    if (s.Rts != TRtsMode::Handshake) {
        if (::ioctl(port->Fd, s.Rts == TRtsMode::High ? TIOCMBIS : TIOCMBIC, &rts) != 0 && !NoModemLines(errno))
            return Fail(port, "RTS", errno);
    }
    return true;
}

bool TPosixSerialIo::SetQueueSizes(THandle h, std::uint32_t inBytes, std::uint32_t) {
    // The kernel sizes its tty queues itself; the input size bounds how much
    // we take into our own queue.
    TPort* port = Find(h);
    if (!port)
        return false;
    port->InQueueSize = std::max<std::uint32_t>(inBytes, 1);
    return true;
}

bool TPosixSerialIo::SetTimeLimits(THandle h, const TTimeLimits& limits) {
    TPort* port = Find(h);
    if (!port)
        return false;
    port->Limits = limits;
    return true;
}

bool TPosixSerialIo::Purge(THandle h, bool input, bool output) {
    TPort* port = Find(h);
    if (!port)
        return false;
    if (input) {
        port->Received.clear();
        port->LeftInKernel = 0;
    }
    int which = input && output ? TCIOFLUSH : input ? TCIFLUSH : output ? TCOFLUSH : -1;
    if (which < 0)
        return true;
    if (::tcflush(port->Fd, which) != 0) {
        Fail(port, "tcflush", errno);
        return false;
    }
    return true;
}

void TPosixSerialIo::TakeFromKernel(TPort& port) {
    int available = 0;
    if (::ioctl(port.Fd, FIONREAD, &available) != 0) {
        Fail(&port, "FIONREAD", errno);
        port.Gone = true; // a tty that cannot say what it holds is of no use any more
        return;
    }
    std::uint32_t room =
        port.InQueueSize > port.Received.size() ? port.InQueueSize - std::uint32_t(port.Received.size()) : 0;
    std::uint32_t take = std::min<std::uint32_t>(std::uint32_t(std::max(available, 0)), room);
    if (take > 0) {
        size_t old = port.Received.size();
        port.Received.resize(old + take);
        ssize_t got = ::read(port.Fd, port.Received.data() + old, take);
        if (got < 0) {
            port.Received.resize(old);
            if (errno != EAGAIN && errno != EINTR)
                Fail(&port, "read", errno);
        } else {
            port.Received.resize(old + size_t(got));
            if (got == 0) // nothing after all, or the device hung up
                HungUp(port);
        }
        available = std::max(0, available - int(std::max<ssize_t>(got, 0)));
    }
    port.LeftInKernel = std::uint32_t(std::max(available, 0));
}

bool TPosixSerialIo::QueryQueues(THandle h, std::uint32_t& inQueue, std::uint32_t& outQueue) {
    inQueue = outQueue = 0;
    TPort* port = Find(h);
    if (!port || port->Gone)
        return false;
    TakeFromKernel(*port);
    if (port->Gone)
        return false;
    int pendingOut = 0;
    if (::ioctl(port->Fd, TIOCOUTQ, &pendingOut) != 0) {
        Fail(port, "TIOCOUTQ", errno);
        return false;
    }
    inQueue = std::uint32_t(port->Received.size()) + port->LeftInKernel;
    outQueue = std::uint32_t(std::max(pendingOut, 0));
    return true;
}

bool TPosixSerialIo::Read(THandle h, void* buf, std::uint32_t size, std::uint32_t& done) {
    done = 0;
    TPort* port = Find(h);
    if (!port)
        return false;
    auto* out = static_cast<std::uint8_t*>(buf);
    std::uint32_t fromQueue = std::min<std::uint32_t>(size, std::uint32_t(port->Received.size()));
    if (fromQueue > 0) {
        std::memcpy(out, port->Received.data(), fromQueue);
        port->Received.erase(port->Received.begin(), port->Received.begin() + fromQueue);
        done = fromQueue;
    }
    if (done == size || port->Gone)
        return done > 0 || size == 0;
    ssize_t got = ::read(port->Fd, out + done, size - done);
    if (got > 0) {
        done += std::uint32_t(got);
        port->LeftInKernel = port->LeftInKernel > std::uint32_t(got) ? port->LeftInKernel - std::uint32_t(got) : 0;
    } else if (got == 0) {
        HungUp(*port); // with VMIN = VTIME = 0 an empty tty reads 0 too
    } else if (errno != EAGAIN && errno != EINTR) {
        Fail(port, "read", errno);
        return done > 0;
    }
    return true;
}

bool TPosixSerialIo::Write(THandle h, const void* buf, std::uint32_t size, std::uint32_t& done) {
    done = 0;
    TPort* port = Find(h);
    if (!port || port->Gone)
        return false;
    const auto* in = static_cast<const std::uint8_t*>(buf);
    // A write call hands over what it can within the write limit.
    int limitMs = int(std::min<std::uint32_t>(port->Limits.WriteTotalMs, 1000));
    bool waited = false;
    while (done < size) {
        ssize_t put = ::write(port->Fd, in + done, size - done);
        if (put > 0) {
            done += std::uint32_t(put);
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && errno != EAGAIN) {
            Fail(port, "write", errno);
            return done > 0;
        }
        if (waited || limitMs == 0)
            break;
        pollfd watch{port->Fd, POLLOUT, 0};
        if (::poll(&watch, 1, limitMs) > 0 && (watch.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            port->Gone = true;
            break;
        }
        waited = true;
    }
    return true;
}

bool TPosixSerialIo::GetModemLines(THandle h, std::uint8_t& lines) {
    lines = 0;
    TPort* port = Find(h);
    if (!port)
        return false;
    int bits = 0;
    if (::ioctl(port->Fd, TIOCMGET, &bits) != 0) {
        Fail(port, "TIOCMGET", errno);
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

bool TPosixSerialIo::SetModemLine(THandle h, TModemControl line, bool on) {
    TPort* port = Find(h);
    if (!port)
        return false;
    int bit = line == TModemControl::DTR ? TIOCM_DTR : TIOCM_RTS;
    if (::ioctl(port->Fd, on ? TIOCMBIS : TIOCMBIC, &bit) != 0) {
        Fail(port, line == TModemControl::DTR ? "DTR" : "RTS", errno);
        return false;
    }
    return true;
}

void TPosixSerialIo::WaitForInput(THandle h, std::uint32_t timeoutMs) {
    TPort* port = Find(h);
    // Watch the descriptor only when its readiness means news: a device that
    // hung up, or input we could not take in, would keep it readable and
    // turn the wait into a spin.
    bool watch = port && !port->Gone && port->LeftInKernel == 0;
    WaitForSignalOrMessages(watch ? port->Fd : NO_WAITABLE, timeoutMs);
    // A handler run by the wait may have closed the port. A device that
    // hung up without failing the queue query would wake every wait at once.
    if (watch && (port = Find(h)) != nullptr)
        HungUp(*port);
}

void TPosixSerialIo::WaitForOutputRoom(THandle h, std::uint32_t timeoutMs) {
    (void)h;
    // Output drains at the line rate; a short sleep between checks costs
    // little and cannot spin, whatever the device reports.
    ::poll(nullptr, 0, int(std::min<std::uint32_t>(timeoutMs, 2)));
}

bool TPosixSerialIo::Vanished(THandle h) {
    TPort* port = Find(h);
    return !port || port->Gone;
}

TSerialIo& LocalSerialIo() {
    static TPosixSerialIo system;
    return system;
}

} // namespace platform
