#pragma once
// The system's TCP sockets as the network serial port uses them: a connect
// bounded in time (the name lookup included), non-blocking sends and
// receives, and waits that sleep on the socket (with the window's messages
// where asked). One implementation per system (NetSocketPosix.cpp,
// NetSocketWin32.cpp); what they share is in NetSocket.cpp.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

// One address a system's lookup found, as the system holds it (each
// system's file knows what it is); the lookup's list is given back to the
// system when the last of its addresses is dropped.
using TAddress = std::shared_ptr<const void>;

// The addresses in `list` (getaddrinfo()'s on every system, whose entries
// link with ai_next), each keeping the list alive; `free` gives it back.
template <class Entry, class Free> std::vector<TAddress> Entries(Entry* list, Free free) {
    const std::shared_ptr<Entry> owner(list, free);
    std::vector<TAddress> entries;
    for (const Entry* at = list; at; at = at->ai_next)
        entries.emplace_back(owner, at);
    return entries;
}

// The signal from a lookup's worker thread to the wait for it.
class TLookupSignal {
public:
    virtual ~TLookupSignal() = default;
    // On the worker, once the lookup is done.
    virtual void Give() = 0;
    // Sleeps until it is given, the user's stop, or `timeoutMs` pass.
    virtual void Wait(std::uint32_t timeoutMs) = 0;
};

// The system's calls behind LookUp().
struct TLookupCalls {
    // The addresses of `host` when it is a numeric address; none otherwise.
    std::function<std::vector<TAddress>(const std::string& host)> Numeric;
    // The system's lookup of a name, run on a worker thread (a copy of it):
    // 0 with the addresses in `found`, or the system's error code.
    std::function<int(const std::string& host, std::vector<TAddress>& found)> Resolve;
    // The system's words for an error code of Resolve.
    std::function<std::string(int error)> ErrorText;
    // The worker's signal; empty when the system cannot make one, with its
    // words for why (": ...") in `why` when it has any.
    std::function<std::shared_ptr<TLookupSignal>(std::string& why)> MakeSignal;
};

// The addresses of `host` within `limitMs`, as each system's Connect()
// looks them up: a numeric address at once, a name by the system's lookup
// on a worker thread, whose signal the wait watches together with the
// user's stop, so that neither a resolver that hangs nor a stop is waited
// out; a worker left behind gives back what it finds. None with the
// failure in `result` otherwise.
std::vector<TAddress> LookUp(const std::string& host, std::uint32_t limitMs, const TLookupCalls& calls,
                             TConnectResult& result);

// The first address of each of `addresses` that is a numeric one, in their
// order, as ConnectToAddresses() goes through them.
std::vector<TAddress> NumericAddresses(const std::vector<std::string>& addresses, const TLookupCalls& calls);

} // namespace platform
