// TCP sockets on POSIX: a non-blocking connect waited with poll(), and a
// name lookup on a worker thread (LookUp) that writes to a pipe when it is
// done, so that a resolver that hangs costs no more than the limit. Every
// wait here watches the user's stop too.
#include "platform/Clock.h"
#include "serial/rfc2217/NetSocket.h"
#include "platform/Wait.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

addrinfo Hints(int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    return hints;
}

// Sleeps until `fd` is ready for `events`, the user's stop or `timeoutMs`
// pass; true when `fd` is ready.
bool PollOrStop(int fd, short events, std::uint32_t timeoutMs) {
    pollfd watch[2] = {{fd, events, 0}, {int(StopSignal()), POLLIN, 0}};
    const nfds_t count = StopSignal() == NO_WAITABLE ? 1 : 2;
    const std::uint32_t start = SystemTicks();
    for (;;) {
        const std::uint32_t waited = SystemTicks() - start;
        if (waited > timeoutMs)
            return false;
        const int ready = ::poll(watch, count, int(timeoutMs - waited));
        if (ready > 0)
            return watch[0].revents != 0 && !StopSignalled();
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

// A pipe that the lookup's worker writes to when it is done.
class TPipeSignal final : public TLookupSignal {
public:
    int Ends[2] = {-1, -1};
    ~TPipeSignal() override {
        for (int fd : Ends)
            if (fd >= 0)
                ::close(fd);
    }
    void Give() override {
        const char done = 1;
        [[maybe_unused]] auto ignored = ::write(Ends[1], &done, 1);
    }
    void Wait(std::uint32_t timeoutMs) override { PollOrStop(Ends[0], POLLIN, timeoutMs); }
};

TLookupCalls LookupCalls(std::uint16_t port) {
    const std::string service = std::to_string(port);
    TLookupCalls calls;
    calls.Numeric = [service](const std::string& host) -> std::vector<TAddress> {
        addrinfo* list = nullptr;
        const addrinfo numeric = Hints(AI_NUMERICHOST | AI_NUMERICSERV);
        if (::getaddrinfo(host.c_str(), service.c_str(), &numeric, &list) != 0)
            return {};
        return Entries(list, ::freeaddrinfo);
    };
    calls.Resolve = [service](const std::string& host, std::vector<TAddress>& found) {
        const addrinfo hints = Hints(AI_NUMERICSERV | AI_ADDRCONFIG);
        addrinfo* list = nullptr;
        const int result = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
        if (result == 0)
            found = Entries(list, ::freeaddrinfo);
        return result;
    };
    calls.ErrorText = [](int error) { return std::string(::gai_strerror(error)); };
    calls.MakeSignal = [](std::string& why) -> std::shared_ptr<TLookupSignal> {
        auto signal = std::make_shared<TPipeSignal>();
        if (::pipe2(signal->Ends, O_CLOEXEC | O_NONBLOCK) == 0)
            return signal;
        why = std::string(": ") + std::strerror(errno);
        return nullptr;
    };
    return calls;
}

// Connects to the first of `addresses` that answers, each in turn.
TConnectResult ConnectEach(const std::vector<TAddress>& addresses, std::uint32_t start, std::uint32_t limitMs) {
    return ConnectInTurn(addresses.size(), start, limitMs, [&](std::size_t index, std::uint32_t shareMs) {
        const auto* at = static_cast<const addrinfo*>(addresses[index].get());
        TConnectResult result;
        const int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol);
        if (fd < 0) {
            result.Failure = TConnectFailure::Other;
            result.SystemText = std::strerror(errno);
            return result;
        }
        // Commands are a few bytes each: send them at once.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        int error = 0;
        if (::connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                socklen_t size = sizeof error;
                if (!PollOrStop(fd, POLLOUT, shareMs))
                    error = ETIMEDOUT;
                else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                    error = errno;
            }
        }
        if (error == 0) {
            result.Socket = fd;
            return result;
        }
        ::close(fd);
        result.Failure = error == ETIMEDOUT      ? TConnectFailure::NoAnswer
                         : error == ECONNREFUSED ? TConnectFailure::Refused
                                                 : TConnectFailure::Other;
        result.SystemText = std::strerror(error);
        return result;
    });
}

class TPosixNetSockets final : public TNetSockets {
public:
    TConnectResult Connect(const std::string& host, std::uint16_t port, std::uint32_t limitMs) override {
        TConnectResult result;
        const std::uint32_t start = SystemTicks();
        const std::vector<TAddress> found = LookUp(host, limitMs, LookupCalls(port), result);
        return found.empty() ? result : ConnectEach(found, start, limitMs);
    }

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
        PollOrStop(int(socket), POLLIN, timeoutMs);
    }

    void WaitWritable(TSocket socket, std::uint32_t timeoutMs) override {
        PollOrStop(int(socket), POLLOUT, timeoutMs);
    }

    void Close(TSocket socket) override {
        ForgetWaitable(TWaitable(socket));
        ::close(int(socket));
    }
};

} // namespace

TNetSockets& SystemNetSockets() {
    static TPosixNetSockets sockets;
    return sockets;
}

TConnectResult ConnectToAddresses(const std::vector<std::string>& addresses, std::uint16_t port,
                                  std::uint32_t limitMs) {
    const std::uint32_t start = SystemTicks();
    return ConnectEach(NumericAddresses(addresses, LookupCalls(port)), start, limitMs);
}

} // namespace platform
