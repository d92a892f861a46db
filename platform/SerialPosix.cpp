#include "SerialPosix.h"
#include "PortMap.h"
#include "SerialBaudLinux.h"
#include "SerialParityLinux.h"
#include "SerialSpeed.h"
#include "platform/vcl/Messages.h"

#include <algorithm>
#include <cerrno>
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

} // namespace

TPosixSerialIo::TPort* TPosixSerialIo::Find(THandle h) {
    auto it = ports_.find(h);
    return it == ports_.end() ? nullptr : &it->second;
}

void TPosixSerialIo::NoteFailure(TPort& port, int error) {
    if (DeviceGone(error))
        port.Gone = true;
}

THandle TPosixSerialIo::Open(const std::string& portName) {
    const std::string path = ResolvePortName(portName);
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return INVALID_HANDLE;
    // Another program holds the port: refuse, as an exclusive open would.
    if (!::isatty(fd) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return INVALID_HANDLE;
    }
    ::ioctl(fd, TIOCEXCL);
    TPort port;
    port.Fd = fd;
    ports_[THandle(fd)] = std::move(port);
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
    vcl::ForgetWaitable(port->Fd);
    bool closed = ::close(port->Fd) == 0;
    ports_.erase(h);
    return closed;
}

bool TPosixSerialIo::Program(THandle h, const TDeviceControl& s) {
    TPort* port = Find(h);
    if (!port)
        return false;
    termios t{};
    if (::tcgetattr(port->Fd, &t) != 0) {
        NoteFailure(*port, errno);
        return false;
    }
    ::cfmakeraw(&t);
    t.c_iflag &= ~tcflag_t(INPCK | IGNPAR | PARMRK | ISTRIP | IXON | IXOFF | IXANY | IGNBRK | BRKINT);
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | detail::kMarkSpaceParity | CSTOPB | CRTSCTS);
    // CLOCAL: the carrier line does not gate the port; HUPCL: DTR and RTS
    // drop when the port is closed, as they were raised only while open.
    t.c_cflag |= CREAD | CLOCAL | HUPCL;
    switch (s.ByteSize) {
    case 5:
        t.c_cflag |= CS5;
        break;
    case 6:
        t.c_cflag |= CS6;
        break;
    case 7:
        t.c_cflag |= CS7;
        break;
    case 8:
        t.c_cflag |= CS8;
        break;
    default:
        return false;
    }
    switch (s.Parity) {
    case TParityMode::None:
        break;
    case TParityMode::Odd:
        t.c_cflag |= PARENB | PARODD;
        break;
    case TParityMode::Even:
        t.c_cflag |= PARENB;
        break;
    case TParityMode::Mark:
        t.c_cflag |= PARENB | detail::kMarkSpaceParity | PARODD;
        break;
    case TParityMode::Space:
        t.c_cflag |= PARENB | detail::kMarkSpaceParity;
        break;
    }
    // termios knows one or two stop bits. A UART sends one and a half when
    // asked for two with five-bit characters, so "one and a half" asks for
    // two: never fewer than requested.
    if (s.StopBits != TStopBitsMode::One)
        t.c_cflag |= CSTOPB;
    if (s.Rts == TRtsMode::Handshake || s.CtsOutputFlow)
        t.c_cflag |= CRTSCTS;
    if (s.XonXoffOutput)
        t.c_iflag |= IXON;
    if (s.XonXoffInput)
        t.c_iflag |= IXOFF;
    t.c_cc[VSTART] = s.XonChar;
    t.c_cc[VSTOP] = s.XoffChar;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;

    speed_t speed = detail::StandardSpeed(s.BaudRate);
    if (speed != B0) {
        ::cfsetispeed(&t, speed);
        ::cfsetospeed(&t, speed);
    }
    if (::tcsetattr(port->Fd, TCSANOW, &t) != 0) {
        NoteFailure(*port, errno);
        return false;
    }
    if (speed == B0 && !detail::SetArbitraryBaudRate(port->Fd, s.BaudRate))
        return false;
    // tcsetattr succeeds when any part was taken: check that the frame was.
    termios applied{};
    const tcflag_t frame = CSIZE | PARENB | PARODD | detail::kMarkSpaceParity | CSTOPB | CRTSCTS;
    if (::tcgetattr(port->Fd, &applied) != 0 || (applied.c_cflag & frame) != (t.c_cflag & frame))
        return false;

    int dtr = TIOCM_DTR, rts = TIOCM_RTS;
    if (::ioctl(port->Fd, s.DtrOn ? TIOCMBIS : TIOCMBIC, &dtr) != 0 && !NoModemLines(errno))
        return false;
    if (s.Rts != TRtsMode::Handshake) {
        if (::ioctl(port->Fd, s.Rts == TRtsMode::High ? TIOCMBIS : TIOCMBIC, &rts) != 0 && !NoModemLines(errno))
            return false;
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
        NoteFailure(*port, errno);
        return false;
    }
    return true;
}

void TPosixSerialIo::TakeFromKernel(TPort& port) {
    int available = 0;
    if (::ioctl(port.Fd, FIONREAD, &available) != 0) {
        NoteFailure(port, errno);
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
                NoteFailure(port, errno);
        } else {
            port.Received.resize(old + size_t(got));
            if (got == 0) // readable yet end-of-file: the device hung up
                port.Gone = true;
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
        NoteFailure(*port, errno);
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
        port->Gone = true;
    } else if (errno != EAGAIN && errno != EINTR) {
        NoteFailure(*port, errno);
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
            NoteFailure(*port, errno);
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
        NoteFailure(*port, errno);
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
        NoteFailure(*port, errno);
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
    vcl::WaitForSignalOrMessages(watch ? port->Fd : vcl::NO_WAITABLE, timeoutMs);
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

TSerialIo& SystemSerialIo() {
    static TPosixSerialIo system;
    return system;
}

} // namespace platform
