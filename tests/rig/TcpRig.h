#pragma once
// Plain TCP on 127.0.0.1 for the test servers: the system calls in one file
// per system (TcpRigPosix.cpp, TcpRigWin32.cpp), what is the same on each in
// TcpRig.cpp. Every wait is bounded.
#include <cstddef>
#include <cstdint>

namespace rig::tcp {

using Sock = std::intptr_t;
inline constexpr Sock kNone = -1;

// A listening socket on 127.0.0.1 with a port of the system's choice.
Sock Listen(int backlog, std::uint16_t& port);
// A listening socket on another loopback address (127.0.0.2, ...) and a
// given port; kNone when that cannot be had.
Sock ListenOn(const char* address, std::uint16_t port);
// A connection waiting on `listener`, or kNone after `timeoutMs`.
Sock Accept(Sock listener, int timeoutMs);
// Starts a connection to 127.0.0.1:port and leaves it (to fill a backlog).
Sock StartConnect(std::uint16_t port);
// Bytes received (> 0), 0 when nothing came within `timeoutMs`, -1 when
// the peer closed the connection or it failed.
int Receive(Sock s, void* buffer, std::size_t size, int timeoutMs);
// Sends all of `bytes`; false when the connection failed first.
bool Send(Sock s, const void* bytes, std::size_t size);
// Ends what this side sends; the peer reads the rest, then the end.
void ShutdownSend(Sock s);
void Close(Sock s);

// The system's calls under Receive, Send and Close. Sleeps until `s` has
// something to receive (or its end) or `timeoutMs` pass; true when it has.
bool WaitReadable(Sock s, int timeoutMs);
// What the system receives or sends of `size` bytes now: that many (> 0),
// or <= 0 when the connection ended or failed.
long ReceiveSome(Sock s, char* buffer, std::size_t size);
long SendSome(Sock s, const char* bytes, std::size_t size);
void CloseSocket(Sock s);

} // namespace rig::tcp
