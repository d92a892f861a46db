// TCP sockets on POSIX: a non-blocking connect waited with poll(), and a
// name lookup on a worker thread so that a resolver that hangs costs no
// more than the limit.
#include "Clock.h"
#include "NetSocket.h"
#include "Wait.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace platform {
namespace {

// Held jointly by the waiting caller and the detached worker, so it lives until the later of the
// two lets go. Lock guards the other fields, and whichever of Finished and Abandoned is set first
// decides who must free the address list.
struct TLookup {
    std::mutex Lock;
    std::condition_variable Done;
    bool Finished = false;
    bool Abandoned = false;
    int Result = 0;
    addrinfo* List = nullptr;
};

addrinfo Hints(int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    return hints;
}

// The addresses of `host`, looked up within `limitMs`; nullptr with the
// reason in `failure` otherwise.
addrinfo* Lookup(const std::string& host, std::uint16_t port, std::uint32_t limitMs, std::string& failure) {
    const std::string service = std::to_string(port);
    addrinfo* list = nullptr;
    // An address written in digits is parsed here without asking a name server, so it needs no
    // thread.
    const addrinfo numeric = Hints(AI_NUMERICHOST | AI_NUMERICSERV);
    if (::getaddrinfo(host.c_str(), service.c_str(), &numeric, &list) == 0)
        return list;
    auto job = std::make_shared<TLookup>();
    // getaddrinfo cannot be cancelled, so the thread is detached and may outlive this call. It
    // therefore works on copies of the strings and its own reference to the job.
    std::thread([job, host, service] {
        const addrinfo hints = Hints(AI_NUMERICSERV | AI_ADDRCONFIG);
        addrinfo* found = nullptr;
        const int result = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        std::lock_guard<std::mutex> lock(job->Lock);
        // Nobody is left to take the list, so the worker frees it. The test and the handover
        // happen under one lock, so the caller cannot give up between them.
        if (job->Abandoned) {
            if (result == 0)
                ::freeaddrinfo(found);
        } else {
            job->Result = result;
            job->List = result == 0 ? found : nullptr;
        }
        job->Finished = true;
        job->Done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(job->Lock);
    // The predicate covers a worker that finished before the wait began as well as spurious
    // wakeups. After a timeout the lock is held again, so Abandoned is set before the worker can
    // look.
    if (!job->Done.wait_for(lock, std::chrono::milliseconds(limitMs), [&job] { return job->Finished; })) {
        job->Abandoned = true;
        failure = "the name lookup of " + host + " took too long";
        return nullptr;
    }
    if (job->Result != 0)
        failure = host + ": " + ::gai_strerror(job->Result);
    return job->List;
}

class TPosixNetSockets final : public TNetSockets {
public:
    // One limit covers the lookup and all addresses together. With a limit of 3000 ms, if the
    // lookup and a refused first address take 1300 ms, the second address is polled for at most
    // 1701 ms at a time.
    TConnectResult Connect(const std::string& host, std::uint16_t port, std::uint32_t limitMs) override {
        TConnectResult result;
        const std::uint32_t start = SystemTicks();
        addrinfo* list = Lookup(host, port, limitMs, result.SystemText);
        if (!list) {
            result.Failure = TConnectFailure::NoSuchHost;
            return result;
        }
        result.Failure = TConnectFailure::Other;
        for (addrinfo* at = list; at; at = at->ai_next) {
            // Unsigned subtraction stays right when the tick counter wraps: a start of 4294967290
            // and a reading of 10 give 16 ms.
            const std::uint32_t used = SystemTicks() - start;
            if (used > limitMs) {
                result.Failure = TConnectFailure::NoAnswer;
                result.SystemText = "no answer within " + std::to_string(limitMs) + " ms";
                break;
            }
            const int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol);
            if (fd < 0) {
                result.SystemText = std::strerror(errno);
                continue;
            }
            // Commands are a few bytes each: send them at once.
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            int error = 0;
            if (::connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
                error = errno;
                if (error == EINPROGRESS) {
                    pollfd watch{fd, POLLOUT, 0};
                    int ready = 0;
                    do
                        ready = ::poll(&watch, 1, int(limitMs - used) + 1);
                    while (ready < 0 && errno == EINTR);
                    // The socket turns writable whether the connect succeeded or failed, so
                    // SO_ERROR has to tell which. On success it overwrites EINPROGRESS with 0.
                    socklen_t size = sizeof error;
                    if (ready <= 0)
                        error = ETIMEDOUT;
                    else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                        error = errno;
                }
            }
            if (error == 0) {
                result.Socket = fd;
                result.Failure = TConnectFailure::None;
                result.SystemText.clear();
                break;
            }
            ::close(fd);
            // Each failed address overwrites the reason of the one before, so the caller sees the
            // last one: refused and then timed out gives NoAnswer.
            result.Failure = error == ETIMEDOUT      ? TConnectFailure::NoAnswer
                             : error == ECONNREFUSED ? TConnectFailure::Refused
                                                     : TConnectFailure::Other;
            result.SystemText =
                error == ETIMEDOUT ? "no answer within " + std::to_string(limitMs) + " ms" : std::strerror(error);
        }
        ::freeaddrinfo(list);
        return result;
    }

    // Returns how many bytes the kernel took, which may be fewer than size, 0 when there is no
    // room now, and -1 on an error. MSG_NOSIGNAL makes a closed connection an error here instead
    // of a SIGPIPE that would end the process.
    int Send(TSocket socket, const void* bytes, std::size_t size) override {
        for (;;) {
            const ssize_t sent = ::send(int(socket), bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent >= 0)
                return int(sent);
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        }
    }

    // Here 0 means that nothing has arrived yet, so the 0 with which recv reports the end of the
    // stream has to become -1.
    int Receive(TSocket socket, void* buffer, std::size_t size) override {
        for (;;) {
            const ssize_t got = ::recv(int(socket), buffer, size, MSG_DONTWAIT);
            if (got > 0) {
                // Acknowledge at once, not after the kernel's delayed-ack
                // wait (up to 40 ms): a server that holds back its next small
                // segment until then (Nagle) would stall a reply by that much.
                // The kernel forgets this after a while, so it is set anew.
                const int on = 1;
                ::setsockopt(int(socket), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
                return int(got);
            }
            if (got == 0)
                return -1; // the server closed the connection
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        }
    }

    void WaitReadable(TSocket socket, std::uint32_t timeoutMs, bool messages) override {
        if (messages) {
            WaitForSignalOrMessages(TWaitable(socket), timeoutMs);
            return;
        }
        pollfd watch{int(socket), POLLIN, 0};
        ::poll(&watch, 1, int(timeoutMs));
    }

    void WaitWritable(TSocket socket, std::uint32_t timeoutMs) override {
        pollfd watch{int(socket), POLLOUT, 0};
        ::poll(&watch, 1, int(timeoutMs));
    }

    void Close(TSocket socket) override {
        // Must come before the close: the system may give the same number to the next descriptor
        // opened, and a wait still in progress would then watch that one.
        ForgetWaitable(TWaitable(socket));
        ::close(int(socket));
    }
};

} // namespace

TNetSockets& SystemNetSockets() {
    static TPosixNetSockets sockets;
    return sockets;
}

} // namespace platform
