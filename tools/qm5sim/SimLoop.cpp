#include "qm5sim/SimLoop.h"
#include "ports/PortMap.h"
#include "ports/PortMapLinux.h"
#include "qm5sim/SimPort.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace qm5sim {
namespace {

using Clock = std::chrono::steady_clock;

int verbosity = 1;

std::string Stamp(Elapsed elapsed) {
    char text[32];
    std::snprintf(text, sizeof text, "[%10.3f] ", std::chrono::duration<double>(elapsed).count());
    return text;
}

// The simulator's run: the port, the unit and the loop.
class Simulator {
public:
    explicit Simulator(const Options& options) : options_(options), unit_(options.Unit) {}

    int Run();

private:
    bool SetUp();
    void TearDown();
    bool OnPortReadable(); // false when the port is gone
    void OnPortEvents();   // the pseudo-terminal's slave opened or closed
    bool DrainPortEvents();
    void OnLine(const LineReader::Line& line);
    bool Send(const std::string& bytes);
    Elapsed Now() const { return Clock::now() - start_; }

    const Options& options_;
    Unit unit_;
    LineReader reader_;
    Clock::time_point start_ = Clock::now();
    Pty pty_;
    int device_ = -1;
    int port_ = -1;        // what is read and written: the master or the device
    std::string portName_; // for messages
    std::string entry_;    // the port map link, once placed
    std::string mapDir_;
    platform::THeldLink held_; // the link is the map's only while the simulator runs
    int signals_ = -1;
    int watch_ = -1;          // inotify on the slave
    bool closedLast_ = false; // its last event was a close
    struct Pending {
        Clock::time_point Due;
        std::string Bytes;
    };
    std::deque<Pending> pending_;
    bool vanished_ = false;
};

bool Simulator::SetUp() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    signals_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals_ < 0) {
        Fail(std::string("cannot watch signals: ") + std::strerror(errno));
        return false;
    }
    std::signal(SIGPIPE, SIG_IGN);

    std::string error;
    if (!options_.Device.empty()) {
        device_ = OpenDevice(options_.Device, options_.Baud, error);
        if (device_ < 0) {
            Fail(error);
            return false;
        }
        port_ = device_;
        portName_ = options_.Device;
        Say(1, "QM5 unit on " + options_.Device + " at " + std::to_string(options_.Baud) + " bit/s 8N1");
        return true;
    }

    if (!OpenPty(pty_, error)) {
        Fail(error);
        return false;
    }
    port_ = pty_.Master;
    portName_ = pty_.SlavePath;
    // Opens and closes of the slave, to clear an exclusive mode that a
    // program left behind (see OnPortEvents) and to tell the user.
    watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ >= 0 && ::inotify_add_watch(watch_, pty_.SlavePath.c_str(), IN_OPEN | IN_CLOSE) < 0) {
        ::close(watch_);
        watch_ = -1;
    }

    const std::string dir = platform::PortMapDirectory();
    const std::string entry = platform::PortMapEntry(options_.Com);
    if (dir.empty()) {
        Fail("no port map without HOME or XDG_CONFIG_HOME; use --device, or set one of them");
        return false;
    }
    if (!platform::MakePrivateDirectories(dir, error)) {
        Fail(error);
        return false;
    }
    // The link is marked as this simulator's before it is placed: however
    // the simulator ends, the next look at the map removes it, before the
    // kernel gives its pseudo-terminal's number to someone's terminal.
    platform::TPortMapLock lock(dir);
    for (const std::string& gone : platform::RemoveStaleHeldLinks(dir))
        Say(1, "removed " + gone + ", left behind by a simulator that has ended");
    std::string note;
    if (!MayPlaceLink(entry, options_.Force, note, error) || !held_.Hold(entry, pty_.SlavePath, error)) {
        Fail(error);
        return false;
    }
    if (!PlaceLink(entry, pty_.SlavePath, error)) {
        held_.Release();
        Fail(error);
        return false;
    }
    entry_ = entry;
    mapDir_ = dir;
    if (!note.empty())
        Say(1, note);
    Say(1, "QM5 unit on " + pty_.SlavePath + ", linked as COM" + std::to_string(options_.Com) + " (" + entry + ")");
    Say(1, "choose COM" + std::to_string(options_.Com) + " in QM5 Demo; stop with Ctrl+C");
    return true;
}

void Simulator::TearDown() {
    if (!entry_.empty()) {
        platform::TPortMapLock lock(mapDir_);
        if (held_.Release())
            Say(2, "removed " + entry_);
        else
            Say(1, "left " + entry_ + " alone: it no longer links to " + pty_.SlavePath);
    }
    if (watch_ >= 0)
        ::close(watch_);
    ClosePty(pty_);
    CloseDevice(device_);
    if (signals_ >= 0)
        ::close(signals_);
}

int Simulator::Run() {
    if (!SetUp()) {
        TearDown();
        return 1;
    }
    int status = 0;
    for (;;) {
        int timeoutMs = -1;
        if (!pending_.empty()) {
            auto wait = std::chrono::ceil<std::chrono::milliseconds>(pending_.front().Due - Clock::now()).count();
            timeoutMs = int(std::max<long long>(wait, 0));
        }
        pollfd fds[3] = {{signals_, POLLIN, 0}, {watch_, POLLIN, 0}, {port_, POLLIN, 0}};
        if (::poll(fds, 3, timeoutMs) < 0 && errno != EINTR) {
            Fail(std::string("poll failed: ") + std::strerror(errno));
            status = 1;
            break;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signals_, &info, sizeof info) == ssize_t(sizeof info)) {
                const char* name = info.ssi_signo == SIGINT    ? "SIGINT"
                                   : info.ssi_signo == SIGTERM ? "SIGTERM"
                                                               : "SIGHUP";
                Say(1, std::string("stopping (") + name + ")");
                break;
            }
        }
        if (fds[1].revents & POLLIN)
            OnPortEvents();
        if (fds[2].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
            if (!OnPortReadable()) {
                vanished_ = true;
                status = 1;
                break;
            }
        }
        while (!pending_.empty() && pending_.front().Due <= Clock::now()) {
            std::string bytes = std::move(pending_.front().Bytes);
            pending_.pop_front();
            if (!Send(bytes)) {
                vanished_ = true;
                status = 1;
                break;
            }
        }
        if (vanished_) {
            status = 1;
            break;
        }
    }
    TearDown();
    return status;
}

// Reads what is there; false when the port is gone (a device unplugged, the
// far end of a cable's pseudo-terminal closed): a read of 0 bytes, EIO and
// the like, or a hang-up with nothing left to read.
bool Simulator::OnPortReadable() {
    char buffer[256];
    for (;;) {
        ssize_t got = ::read(port_, buffer, sizeof buffer);
        if (got > 0) {
            for (ssize_t i = 0; i < got; ++i)
                if (auto line = reader_.Take(buffer[i]))
                    OnLine(*line);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd check{port_, POLLIN, 0};
            if (::poll(&check, 1, 0) == 1 && (check.revents & (POLLHUP | POLLERR | POLLNVAL))) {
                Fail(portName_ + " hung up; stopping");
                return false;
            }
            return true;
        }
        Fail(portName_ + (got == 0 ? " reached its end" : std::string(": ") + std::strerror(errno)) +
             " (device gone?); stopping");
        return false;
    }
}

// Reads the slave's open and close events; true if a close was among them.
bool Simulator::DrainPortEvents() {
    alignas(inotify_event) char buffer[4096];
    bool closed = false;
    for (;;) {
        ssize_t got = ::read(watch_, buffer, sizeof buffer);
        if (got <= 0)
            return closed;
        for (char* p = buffer; p < buffer + got;) {
            auto* event = reinterpret_cast<inotify_event*>(p);
            if (event->mask & IN_OPEN) {
                Say(1, Stamp(Now()) + "port opened");
                closedLast_ = false;
            }
            if (event->mask & IN_CLOSE) {
                Say(1, Stamp(Now()) + "port closed");
                closed = closedLast_ = true;
            }
            p += sizeof(inotify_event) + event->len;
        }
    }
}

void Simulator::OnPortEvents() {
    // A real unit would not know, but a half line from the last user must
    // not spoil the next user's first command. (Events are handled before
    // the port's data, so the next user's bytes are not in it yet.)
    if (DrainPortEvents() && reader_.Partial()) {
        Say(2, "dropped a partial command line");
        reader_.Reset();
    }
    // The kernel keeps a pseudo-terminal's exclusive mode (TIOCEXCL) after
    // the descriptor that set it is closed, and then nobody but root can open
    // the port again. QM5 Demo clears it when it closes the port; a program
    // that crashed, or another terminal program, may not. Clear it for them,
    // but only while the port is closed: an exclusive mode set after a later
    // open belongs to whoever has the port now, and the event of that open
    // is queued before the mode can be set, so look once more.
    int exclusive = 0;
    if (!closedLast_ || ::ioctl(pty_.Kept, TIOCGEXCL, &exclusive) != 0 || !exclusive)
        return;
    DrainPortEvents();
    if (!closedLast_)
        return;
    ::ioctl(pty_.Kept, TIOCNXCL);
    Say(2, "cleared the exclusive mode that a closed descriptor left on " + pty_.SlavePath);
}

void Simulator::OnLine(const LineReader::Line& line) {
    const Elapsed now = Now();
    std::optional<std::string> reply;
    if (line.Length <= LineReader::MaxKept)
        reply = unit_.Handle(line.Text, now);
    if (verbosity >= 2) {
        std::string received = line.Length <= LineReader::MaxKept
                                   ? Escape(line.Text + '\r')
                                   : Escape(line.Text) + "... (" + std::to_string(line.Length) + " bytes)";
        std::string answer = reply              ? Escape(*reply)
                             : line.Length == 0 ? "no answer (empty line)"
                             : line.Length > 2  ? "no answer (too long)"
                                                : "no answer (not a command)";
        if (reply && options_.DelayMs)
            answer += " after " + std::to_string(options_.DelayMs) + " ms";
        Say(2, Stamp(now) + received + " -> " + answer);
    }
    if (!reply)
        return;
    if (options_.DelayMs) {
        pending_.push_back({Clock::now() + std::chrono::milliseconds(options_.DelayMs), std::move(*reply)});
        return;
    }
    if (!Send(*reply))
        vanished_ = true;
}

// Writes a reply whole, or drops it: a reply that the line cannot take now
// (nobody reads the pseudo-terminal and its buffer is full) would only come
// late, after the program has moved on. False when the port is gone.
bool Simulator::Send(const std::string& bytes) {
    ssize_t put;
    do
        put = ::write(port_, bytes.data(), bytes.size());
    while (put < 0 && errno == EINTR);
    if (put == ssize_t(bytes.size()))
        return true;
    if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        Fail(portName_ + ": " + std::strerror(errno) + " (device gone?); stopping");
        return false;
    }
    Say(2, "dropped the reply " + Escape(bytes.substr(std::size_t(std::max<ssize_t>(put, 0)))) +
               ": the port's buffer is full");
    return true;
}

} // namespace

void Say(int level, const std::string& text) {
    if (verbosity >= level)
        std::fprintf(stderr, "qm5sim: %s\n", text.c_str());
}

void Fail(const std::string& text) {
    std::fprintf(stderr, "qm5sim: %s\n", text.c_str());
}

int RunSimulator(const Options& options) {
    verbosity = options.Verbosity;
    Simulator simulator(options);
    return simulator.Run();
}

} // namespace qm5sim
