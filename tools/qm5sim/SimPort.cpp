/*
 * Opens the line that the simulator serves, either a new pseudo-terminal or a serial device, and
 * puts a symbolic link to the pseudo-terminal in the port map. For a pseudo-terminal, OpenPty
 * yields the slave's path, MayPlaceLink decides whether the entry can be taken, and PlaceLink then
 * takes it. A device needs no link, just OpenDevice and later CloseDevice. The functions share no
 * state: a failure comes back as false or -1 with a message in `error`, and descriptors opened by
 * then are already closed.
 */
#include "qm5sim/SimPort.h"

#include "serial/posix/KernelLineLinux.h"
#include "serial/posix/TermiosSpeed.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace qm5sim {

namespace {

// Callers build this message before they close anything, since close may change errno.
std::string Why(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

// Raw 8N1, receiver on, modem lines ignored, no flow control. VMIN 1 so that
// a non-blocking read of an empty port fails with EAGAIN and a read of 0
// bytes means the line hung up.
void MakeRaw(termios& t) {
    ::cfmakeraw(&t);
    // cfmakeraw does not clear all of these: IXOFF and CRTSCTS, for example, would survive from
    // the line's last user.
    t.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY | INPCK | PARMRK);
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

bool ReadLink(const std::string& path, std::string& target) {
    char buffer[4096];
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    if (n < 0)
        return false;
    // readlink writes no terminating zero, so the length must come from n.
    target.assign(buffer, std::size_t(n));
    return true;
}

} // namespace

bool OpenPty(Pty& pty, std::string& error) {
    pty.Master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.Master < 0) {
        error = Why("cannot open a pseudo-terminal", errno);
        return false;
    }
    char name[256];
    // The slave cannot be opened until the master has been granted and unlocked, so this comes
    // before the open of `name`.
    if (::grantpt(pty.Master) != 0 || ::unlockpt(pty.Master) != 0 || ::ptsname_r(pty.Master, name, sizeof name) != 0) {
        error = Why("cannot set up the pseudo-terminal", errno);
        ClosePty(pty);
        return false;
    }
    pty.SlavePath = name;
    pty.Kept = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (pty.Kept < 0) {
        error = Why("cannot open " + pty.SlavePath, errno);
        ClosePty(pty);
        return false;
    }
    termios t{};
    if (::tcgetattr(pty.Kept, &t) == 0) {
        MakeRaw(t);
        ::cfsetspeed(&t, B115200);
        ::tcsetattr(pty.Kept, TCSANOW, &t);
    }
    ::fcntl(pty.Master, F_SETFL, ::fcntl(pty.Master, F_GETFL) | O_NONBLOCK);
    return true;
}

// Resetting both descriptors to -1 makes a second call harmless: TearDown calls this even after a
// failed OpenPty has done so.
void ClosePty(Pty& pty) {
    if (pty.Kept >= 0)
        ::close(pty.Kept);
    if (pty.Master >= 0)
        ::close(pty.Master);
    pty.Kept = pty.Master = -1;
}

int OpenDevice(const std::string& path, std::uint32_t baud, std::string& error) {
    // O_NONBLOCK also keeps the open from waiting for a carrier, as CLOCAL is not set until
    // MakeRaw runs.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = Why("cannot open " + path, errno);
        return -1;
    }
    if (!::isatty(fd)) {
        error = path + " is not a serial device (not a tty)";
        ::close(fd);
        return -1;
    }
    // The lock is taken before any setting changes, so a line that another program has locked is
    // left undisturbed.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? path + " is in use by another program" : Why("cannot lock " + path, errno);
        ::close(fd);
        return -1;
    }
    ::ioctl(fd, TIOCEXCL);
    termios t{};
    if (::tcgetattr(fd, &t) != 0) {
        error = Why("cannot read the line settings of " + path, errno);
        CloseDevice(fd);
        return -1;
    }
    MakeRaw(t);
    speed_t speed = platform::detail::StandardSpeed(baud);
    if (speed != B0)
        ::cfsetspeed(&t, speed);
    // Without a standard constant, t still holds the old speed, so the arbitrary rate must be set
    // after tcsetattr, which would otherwise put the old speed back.
    if (::tcsetattr(fd, TCSANOW, &t) != 0 || (speed == B0 && !platform::detail::SetArbitraryBaudRate(fd, baud))) {
        error = Why("cannot program " + path + " for " + std::to_string(baud) + " bit/s 8N1", errno);
        CloseDevice(fd);
        return -1;
    }
    // tcsetattr reports success if it could make just some of the changes, so the frame bits are
    // read back and compared. The speed is not part of this check.
    termios applied{};
    const tcflag_t frame = CSIZE | PARENB | CSTOPB | CRTSCTS;
    if (::tcgetattr(fd, &applied) != 0 || (applied.c_cflag & frame) != (t.c_cflag & frame)) {
        error = path + " does not take 8N1 without flow control";
        CloseDevice(fd);
        return -1;
    }
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd, TIOCMBIS, &lines); // a device without modem lines refuses: no matter
    ::tcflush(fd, TCIOFLUSH);
    return fd;
}

// Accepts -1, which TearDown passes when the simulator runs on a pseudo-terminal.
void CloseDevice(int fd) {
    if (fd < 0)
        return;
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
}

bool MayPlaceLink(const std::string& entry, bool force, std::string& note, std::string& error) {
    struct stat info {};
    if (::lstat(entry.c_str(), &info) == 0) {
        std::string old;
        // Refused even with `force`, because rename cannot replace a folder with a link.
        if (S_ISDIR(info.st_mode)) {
            error = entry + " is a folder; remove it or choose another --com";
            return false;
        }
        if (S_ISLNK(info.st_mode) && ReadLink(entry, old)) {
            struct stat there {};
            // lstat looked at the link itself; stat follows it. An entry that links to /dev/pts/7
            // after that terminal has gone fails here, and so may be replaced without `force`.
            if (::stat(entry.c_str(), &there) != 0) {
                note = "replacing the stale link " + entry + " -> " + old;
            } else if (!force) {
                error = entry + " already links to " + old +
                        ", which exists (another simulator, or a real port mapped there?). Stop that "
                        "simulator, choose another --com, or use --force to replace the link";
                return false;
            } else {
                note = "replacing the link " + entry + " -> " + old + " (--force)";
            }
        } else if (!force) {
            error = entry + " exists and is not a link; remove it, choose another --com, or use --force";
            return false;
        } else {
            note = "replacing " + entry + " (--force)";
        }
    }
    return true;
}

bool PlaceLink(const std::string& entry, const std::string& target, std::string& error) {
    // A link under a temporary name renamed over the entry: whoever resolves
    // the entry sees the old link or the new one, never none.
    const std::string temporary = entry + ".qm5sim-" + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    if (::symlink(target.c_str(), temporary.c_str()) != 0) {
        error = Why("cannot create the link " + entry, errno);
        return false;
    }
    // Both names are in one directory, as rename cannot cross file systems. If it fails, the old
    // entry stays as it was.
    if (::rename(temporary.c_str(), entry.c_str()) != 0) {
        error = Why("cannot create the link " + entry, errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace qm5sim
