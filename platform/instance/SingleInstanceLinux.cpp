// The single-instance guard on Linux.
//
// Marker: an exclusive flock() on "<name>.lock" in the user's private runtime
// directory. The lock belongs to the open file, which stays open for the whole
// run, so the kernel drops it when the process ends, even after SIGKILL; a
// lock file left behind blocks nobody. Claiming is the lock attempt alone, so
// two copies started together cannot both win. The lock file is never removed:
// removing it would let a later copy lock a new file while an earlier one still
// holds the old one.
//
// Rendezvous: a Unix-domain stream socket "<title>.socket" in the same
// directory. Only the holder of the lock binds it (removing what a dead holder
// left behind) and listens; everybody else only connects. A second copy sends
// the one request "SHOW\n"; the first copy reads a few bytes without ever
// blocking, answers nothing, drops every connection after one message or a
// short deadline, and runs the show callback for the exact request only.
//
// Private directory: $XDG_RUNTIME_DIR when it is an absolute path to a
// directory of this user with mode 0700 and no symlink; otherwise
// "qm5-demo-<uid>" under $TMPDIR (or /tmp), created with mode 0700 when missing
// and used only when it passes the same checks. Without a usable directory the
// program runs unguarded and says nothing.
#include "platform/instance/SingleInstance.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <memory>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace platform {
namespace {

constexpr char kRequest[] = "SHOW\n";
constexpr std::size_t kRequestLength = sizeof(kRequest) - 1;
// A client that has sent this much without a line end is not a second copy.
constexpr std::size_t kMaxLineLength = 16;
// Upper bound of every blocking step on the second copy's side.
constexpr std::chrono::milliseconds kIoLimit{500};
// A connection that has not delivered its line by then is dropped.
constexpr int kClientDeadlineMs = 1000;
// Connections served at once; a new one pushes out the oldest.
constexpr std::size_t kMaxClients = 8;
// Accepts per wake-up, so a flood of connections cannot starve the window.
constexpr int kAcceptsPerWakeup = 16;
// Pause of accepting after the process ran out of descriptors.
constexpr int kAcceptPauseMs = 200;

// The claimed lock; open until the process ends.
int FMarkerFd = -1;
// The directory of the last claim; publishing and finding use the same one.
std::string FDirectory;

class TFd {
public:
    explicit TFd(int fd = -1) : FFd(fd) {}
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    ~TFd() {
        if (FFd >= 0)
            ::close(FFd);
    }
    int Get() const { return FFd; }
    int Release() { return std::exchange(FFd, -1); }

private:
    int FFd;
};

bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// An open directory that belongs to this user alone.
bool IsPrivateDirectory(int dirFd) {
    struct stat st {};
    return ::fstat(dirFd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

// Opens `path` as a directory without following a symlink in its last part.
int OpenDirectory(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::string AbsoluteFromEnvironment(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr || value[0] != '/')
        return {};
    return value;
}

// Opens the private directory and returns its descriptor, or -1; `path` gets
// its name.
int OpenPrivateDirectory(std::string& path) {
    path = AbsoluteFromEnvironment("XDG_RUNTIME_DIR");
    if (!path.empty()) {
        TFd dir(OpenDirectory(path));
        if (dir.Get() >= 0 && IsPrivateDirectory(dir.Get()))
            return dir.Release();
    }

    std::string base = AbsoluteFromEnvironment("TMPDIR");
    if (base.empty())
        base = "/tmp";
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    path = base + (base == "/" ? "" : "/") + "qm5-demo-" + std::to_string(::geteuid());

    const bool created = ::mkdir(path.c_str(), 0700) == 0;
    if (!created && errno != EEXIST)
        return -1;
    TFd dir(OpenDirectory(path));
    if (dir.Get() < 0)
        return -1;
    // The umask may have taken bits from a directory made just now; one that
    // was already there is taken as it is or not at all.
    if (created)
        ::fchmod(dir.Get(), 0700);
    if (!IsPrivateDirectory(dir.Get()))
        return -1;
    return dir.Release();
}

std::string RendezvousDirectory() {
    if (!FDirectory.empty())
        return FDirectory;
    std::string path;
    TFd dir(OpenPrivateDirectory(path));
    return dir.Get() >= 0 ? path : std::string();
}

bool MakeSocketAddress(const std::string& title, sockaddr_un& address, std::string& path) {
    if (!IsPlainName(title))
        return false;
    const std::string directory = RendezvousDirectory();
    if (directory.empty())
        return false;
    path = directory + "/" + title + ".socket";
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

using TClock = std::chrono::steady_clock;

int MillisecondsLeft(TClock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` until `deadline`.
bool WaitFor(int fd, short events, TClock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, MillisecondsLeft(deadline));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

bool PeerIsOtherProcessOfThisUser(int fd) {
    ucred peer{};
    socklen_t size = sizeof(peer);
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid() &&
           peer.pid != ::getpid();
}

// Connects to the published socket of another copy, non-blocking and bounded
// by `deadline`. Returns the connected socket or -1.
int ConnectToRunningCopy(const std::string& title, TClock::time_point deadline) {
    sockaddr_un address;
    std::string path;
    if (!MakeSocketAddress(title, address, path))
        return -1;
    TFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0)
        return -1;
    for (;;) {
        if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno == EINPROGRESS) {
            int error = 0;
            socklen_t size = sizeof(error);
            if (!WaitFor(fd.Get(), POLLOUT, deadline) ||
                ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
                return -1;
            break;
        }
        // The running copy's queue of connections is full: it is busy or hung.
        // Try again a few times, then give up rather than wait for it.
        if (errno == EAGAIN && MillisecondsLeft(deadline) > 0) {
            ::poll(nullptr, 0, std::min(10, MillisecondsLeft(deadline)));
            continue;
        }
        return -1;
    }
    if (!PeerIsOtherProcessOfThisUser(fd.Get()))
        return -1;
    return fd.Release();
}

// Serves show requests on the listening socket, on the event loop of the
// thread it was made on.
class TShowRequestServer : public QObject {
public:
    TShowRequestServer(int listenFd, std::string path, std::function<void()> onShowRequest, QObject* parent)
        : QObject(parent), FListenFd(listenFd), FPath(std::move(path)), FOnShowRequest(std::move(onShowRequest)),
          FListenNotifier(new QSocketNotifier(listenFd, QSocketNotifier::Read, this)), FResumeAccepting(this) {
        connect(FListenNotifier, &QSocketNotifier::activated, this, [this] { AcceptPending(); });
        FResumeAccepting.setSingleShot(true);
        connect(&FResumeAccepting, &QTimer::timeout, this, [this] { FListenNotifier->setEnabled(true); });
    }

    ~TShowRequestServer() override {
        while (!FClients.empty())
            Drop(FClients.front().get());
        FListenNotifier->setEnabled(false);
        ::close(FListenFd);
        // This process holds the lock, so the socket file is still its own.
        ::unlink(FPath.c_str());
    }

private:
    struct TClient {
        int fd = -1;
        QSocketNotifier* notifier = nullptr;
        QTimer* deadline = nullptr;
        std::string line;
    };

    void AcceptPending() {
        for (int i = 0; i < kAcceptsPerWakeup; ++i) {
            const int fd = ::accept4(FListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    return;
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                // Out of descriptors or memory: the socket stays readable, so
                // rest a moment instead of waking again at once.
                FListenNotifier->setEnabled(false);
                FResumeAccepting.start(kAcceptPauseMs);
                return;
            }
            ucred peer{};
            socklen_t size = sizeof(peer);
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
                ::close(fd);
                continue;
            }
            if (FClients.size() >= kMaxClients)
                Drop(FClients.front().get());
            Admit(fd);
        }
    }

    void Admit(int fd) {
        auto client = std::make_unique<TClient>();
        TClient* raw = client.get();
        raw->fd = fd;
        raw->notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        raw->deadline = new QTimer(this);
        raw->deadline->setSingleShot(true);
        connect(raw->notifier, &QSocketNotifier::activated, this, [this, raw] { Read(raw); });
        connect(raw->deadline, &QTimer::timeout, this, [this, raw] { Drop(raw); });
        raw->deadline->start(kClientDeadlineMs);
        FClients.push_back(std::move(client));
    }

    // One bounded read per wake-up; the notifier wakes again while data waits.
    void Read(TClient* client) {
        char buffer[64];
        const ssize_t count = ::recv(client->fd, buffer, sizeof(buffer), 0);
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (count <= 0) {
            Drop(client);
            return;
        }
        client->line.append(buffer, static_cast<std::size_t>(count));
        const std::size_t end = client->line.find('\n');
        if (end == std::string::npos) {
            if (client->line.size() > kMaxLineLength)
                Drop(client);
            return;
        }
        const bool isRequest = client->line.compare(0, end + 1, kRequest, kRequestLength) == 0;
        Drop(client);
        if (isRequest && FOnShowRequest) {
            // An exception must not unwind through the event loop; the request
            // is a courtesy and is simply lost then.
            try {
                FOnShowRequest();
            } catch (...) {
            }
        }
    }

    void Drop(TClient* client) {
        // The notifier and timer may be the very sender being served now, so
        // they are cut off at once and deleted later.
        client->notifier->setEnabled(false);
        client->notifier->disconnect();
        client->notifier->deleteLater();
        client->deadline->stop();
        client->deadline->disconnect();
        client->deadline->deleteLater();
        ::close(client->fd);
        FClients.remove_if([client](const std::unique_ptr<TClient>& c) { return c.get() == client; });
    }

    int FListenFd;
    std::string FPath;
    std::function<void()> FOnShowRequest;
    QSocketNotifier* FListenNotifier;
    QTimer FResumeAccepting;
    std::list<std::unique_ptr<TClient>> FClients;
};

QPointer<TShowRequestServer> FServer;

} // namespace

TInstanceClaim ClaimInstanceMarker(const std::string& name) {
    if (FMarkerFd >= 0)
        return TInstanceClaim::First;
    if (!IsPlainName(name))
        return TInstanceClaim::First;
    std::string path;
    TFd dir(OpenPrivateDirectory(path));
    if (dir.Get() < 0)
        return TInstanceClaim::First;
    FDirectory = path;

    const std::string file = name + ".lock";
    TFd lock(::openat(dir.Get(), file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    struct stat st {};
    if (lock.Get() < 0 || ::fstat(lock.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return TInstanceClaim::First;
    for (;;) {
        if (::flock(lock.Get(), LOCK_EX | LOCK_NB) == 0) {
            FMarkerFd = lock.Release();
            return TInstanceClaim::First;
        }
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            return TInstanceClaim::OtherRunning;
        return TInstanceClaim::First;
    }
}

bool FindRunningCopy(const std::string& title) {
    TFd fd(ConnectToRunningCopy(title, TClock::now() + kIoLimit));
    return fd.Get() >= 0;
}

void ShowRunningCopy(const std::string& title) {
    const auto deadline = TClock::now() + kIoLimit;
    TFd fd(ConnectToRunningCopy(title, deadline));
    if (fd.Get() < 0)
        return;
    std::size_t sent = 0;
    while (sent < kRequestLength) {
        const ssize_t count = ::send(fd.Get(), kRequest + sent, kRequestLength - sent, MSG_NOSIGNAL);
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFor(fd.Get(), POLLOUT, deadline))
                return;
        } else {
            return;
        }
    }
}

bool PublishApplicationWindow(const std::string& title, std::function<void()> onShowRequest) {
    QCoreApplication* app = QCoreApplication::instance();
    if (FMarkerFd < 0 || FServer || app == nullptr || QThread::currentThread() != app->thread())
        return false;
    sockaddr_un address;
    std::string path;
    if (!MakeSocketAddress(title, address, path))
        return false;

    TFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0)
        return false;
    // Whoever made a socket file there before held the lock and is gone now.
    ::unlink(path.c_str());
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return false;
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.Get(), 16) != 0) {
        ::unlink(path.c_str());
        return false;
    }
    FServer = new TShowRequestServer(fd.Release(), path, std::move(onShowRequest), app);
    return true;
}

} // namespace platform
