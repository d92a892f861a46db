/*
 * Makes loopback TCP sockets with the POSIX calls, and does the waiting and the transfers that
 * Receive and Send build on. A Sock here is the file descriptor itself, and the caller owns each
 * one it gets. Failures come back as return values; a listener that could not be set up is closed
 * first.
 */
#include "TcpRig.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rig::tcp {
namespace {

sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

} // namespace

Sock Listen(int backlog, std::uint16_t& port) {
    // SOCK_CLOEXEC keeps the socket out of programs the test starts, which would otherwise hold
    // the port open.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 asks the system for a free one; getsockname then writes the chosen port over it.
    sockaddr_in address = Loopback(0);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (fd >= 0)
            ::close(fd);
        return kNone;
    }
    port = ntohs(address.sin_port);
    return fd;
}

Sock ListenOn(const char* host, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(port);
    if (fd < 0 || ::inet_pton(AF_INET, host, &address.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        if (fd >= 0)
            ::close(fd);
        return kNone;
    }
    return fd;
}

Sock Accept(Sock listener, int timeoutMs) {
    pollfd watch{int(listener), POLLIN, 0};
    // A timeout (0) and an error (negative) both end as kNone.
    if (::poll(&watch, 1, timeoutMs) <= 0)
        return kNone;
    const int fd = ::accept4(int(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        // Small writes go out at once instead of waiting to be joined with later ones.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return fd < 0 ? kNone : fd;
}

Sock StartConnect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(port);
    // Non-blocking, so this returns before the connection is made; its result is not looked at.
    if (fd >= 0)
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return fd < 0 ? kNone : fd;
}

bool WaitReadable(Sock s, int timeoutMs) {
    pollfd watch{int(s), POLLIN, 0};
    // A hang-up or an error also counts, so the receive that follows does not block and reports
    // it.
    return ::poll(&watch, 1, timeoutMs) > 0;
}

long ReceiveSome(Sock s, char* buffer, std::size_t size) {
    return long(::recv(int(s), buffer, size, 0));
}

long SendSome(Sock s, const char* bytes, std::size_t size) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would end
    // the test program.
    return long(::send(int(s), bytes, size, MSG_NOSIGNAL));
}

void ShutdownSend(Sock s) {
    ::shutdown(int(s), SHUT_WR);
}

void CloseSocket(Sock s) {
    ::close(int(s));
}

} // namespace rig::tcp
