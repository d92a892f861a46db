#pragma once
// The system's TCP sockets as the network serial port uses them: a connect
// bounded in time (the name lookup included), non-blocking sends and
// receives, and waits that sleep on the socket (with the window's messages
// where asked). One implementation per system (NetSocketPosix.cpp,
// NetSocketWin32.cpp).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

using TSocket = std::intptr_t;
inline constexpr TSocket NO_SOCKET = -1;

enum class TConnectFailure : std::uint8_t {
    None,
    NoSuchHost, // the name does not resolve
    Refused,    // nothing listens there
    NoAnswer,   // nothing answered within the limit
    Stopped,    // the user's stop ended the wait
    Other,
};

struct TConnectResult {
    TSocket Socket = NO_SOCKET;
    TConnectFailure Failure = TConnectFailure::None;
    std::string SystemText; // the system's words for the failure
};

class TNetSockets {
public:
    virtual ~TNetSockets() = default;
    // Looks `host` up (numeric addresses skip the lookup) and connects to
    // one of its addresses, all within `limitMs`: each address in turn gets
    // an equal share of the time left, so that one that does not answer
    // leaves time for the next. The user's stop (Wait.h) ends it at once.
    virtual TConnectResult Connect(const std::string& host, std::uint16_t port, std::uint32_t limitMs) = 0;
    // The bytes taken (0 when the socket takes none now), or -1 when the
    // connection is lost.
    virtual int Send(TSocket socket, const void* bytes, std::size_t size) = 0;
    // The bytes received (0 when none are waiting), or -1 when the server
    // closed the connection or it was lost.
    virtual int Receive(TSocket socket, void* buffer, std::size_t size) = 0;
    // Sleeps until the socket has something to receive (or was closed),
    // `timeoutMs` pass, or, with `messages`, a window message arrives (the
    // messages it wakes for are processed, and may close the socket);
    // without `messages`, the user's stop ends it too.
    virtual void WaitReadable(TSocket socket, std::uint32_t timeoutMs, bool messages) = 0;
    // Sleeps until the socket takes bytes again, the user's stop, or
    // `timeoutMs` pass.
    virtual void WaitWritable(TSocket socket, std::uint32_t timeoutMs) = 0;
    virtual void Close(TSocket socket) = 0;
};

TNetSockets& SystemNetSockets();

// Each system's Connect() goes through the addresses of a name with this:
// `attempt` connects to address `index` within `shareMs` (the time left,
// shared equally among the addresses not yet tried) and says how it went;
// the first that connects ends it, as do the user's stop and the limit.
TConnectResult ConnectInTurn(std::size_t count, std::uint32_t start, std::uint32_t limitMs,
                             const std::function<TConnectResult(std::size_t index, std::uint32_t shareMs)>& attempt);
std::string NoAnswerText(std::uint32_t limitMs);

// The system's connect to numeric `addresses` in the order given, as
// Connect() goes through the addresses of a name.
TConnectResult ConnectToAddresses(const std::vector<std::string>& addresses, std::uint16_t port,
                                  std::uint32_t limitMs);

} // namespace platform
