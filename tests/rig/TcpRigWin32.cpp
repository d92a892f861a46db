/*
 * Does the same loopback TCP work through Winsock, which must be started before its first socket.
 * The functions that make a socket from nothing call Started for that; the others are handed a
 * socket and so come after it. Handles travel as Sock and are cast back to SOCKET for each call,
 * with INVALID_SOCKET turned into kNone.
 */
#include "TcpRig.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace rig::tcp {
namespace {

sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void Started() {
    // A static local runs its initializer once, even with several threads calling. A failed start
    // is not reported here: it shows as socket() failing in the caller.
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

} // namespace

Sock Listen(int backlog, std::uint16_t& port) {
    Started();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Bound to port 0, the socket gets a free port, which is known only after getsockname has
    // rewritten the address.
    sockaddr_in address = Loopback(0);
    int size = sizeof address;
    if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s, backlog) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (s != INVALID_SOCKET)
            ::closesocket(s);
        return kNone;
    }
    port = ntohs(address.sin_port);
    return Sock(s);
}

Sock ListenOn(const char* host, std::uint16_t port) {
    Started();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = Loopback(port);
    // The checks run in order and stop at the first failure, so nothing is bound when `host` is
    // not a valid IPv4 address.
    if (s == INVALID_SOCKET || ::inet_pton(AF_INET, host, &address.sin_addr) != 1 ||
        ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 4) != 0) {
        if (s != INVALID_SOCKET)
            ::closesocket(s);
        return kNone;
    }
    return Sock(s);
}

Sock Accept(Sock listener, int timeoutMs) {
    // On a listening socket, POLLRDNORM means that a connection is waiting, so the accept below
    // has one to take.
    WSAPOLLFD watch{SOCKET(listener), POLLRDNORM, 0};
    if (::WSAPoll(&watch, 1, timeoutMs) <= 0)
        return kNone;
    const SOCKET s = ::accept(SOCKET(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET)
        return kNone;
    // Turns off the joining of small writes, which would delay short replies.
    BOOL on = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return Sock(s);
}

Sock StartConnect(std::uint16_t port) {
    Started();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return kNone;
    // Set before connect, which would otherwise wait, for long when the listener's backlog is
    // full.
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    const sockaddr_in address = Loopback(port);
    ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return Sock(s);
}

bool WaitReadable(Sock s, int timeoutMs) {
    WSAPOLLFD watch{SOCKET(s), POLLRDNORM, 0};
    // The peer's hang-up makes the count positive too, so the end of a connection wakes the wait.
    return ::WSAPoll(&watch, 1, timeoutMs) > 0;
}

long ReceiveSome(Sock s, char* buffer, std::size_t size) {
    // Winsock takes the length as an int; SOCKET_ERROR is -1, which fits the rule that 0 or less
    // means ended or failed.
    return ::recv(SOCKET(s), buffer, int(size), 0);
}

long SendSome(Sock s, const char* bytes, std::size_t size) {
    return ::send(SOCKET(s), bytes, int(size), 0);
}

void ShutdownSend(Sock s) {
    ::shutdown(SOCKET(s), SD_SEND);
}

void CloseSocket(Sock s) {
    ::closesocket(SOCKET(s));
}

} // namespace rig::tcp
