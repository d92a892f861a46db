// TCP sockets on Winsock. Each connected socket has an event that
// WSAEventSelect signals when bytes or the server's close arrive, so that a
// wait for input sleeps on it in the same wait as the window's messages.
// The name lookup runs on a worker thread (LookUp) that sets an event when
// it is done, so that a resolver that hangs costs no more than the limit.
#include "platform/Clock.h"
#include "serial/rfc2217/NetSocket.h"
#include "platform/Utf16Win32.h"
#include "platform/Wait.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, whose types it uses.
#include <mstcpip.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

namespace platform {
namespace {

bool Started() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

addrinfo Hints(int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = flags;
    return hints;
}

std::string ErrorText(int error) {
    return SystemMessage(DWORD(error));
}

// Sleeps until `event` is signalled, the user's stop or `timeoutMs` pass;
// true when `event` was signalled.
bool WaitOrStop(HANDLE event, std::uint32_t timeoutMs) {
    const HANDLE stop = reinterpret_cast<HANDLE>(StopSignal());
    const HANDLE both[] = {event, stop};
    const DWORD got = ::WaitForMultipleObjects(StopSignal() == NO_WAITABLE ? 1 : 2, both, FALSE, timeoutMs);
    return got == WAIT_OBJECT_0 && !StopSignalled();
}

// An event that the lookup's worker sets when it is done.
class TEventSignal final : public TLookupSignal {
public:
    HANDLE Done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~TEventSignal() override {
        if (Done)
            ::CloseHandle(Done);
    }
    void Give() override { ::SetEvent(Done); }
    void Wait(std::uint32_t timeoutMs) override { WaitOrStop(Done, timeoutMs); }
};

TLookupCalls LookupCalls(std::uint16_t port) {
    const std::string service = std::to_string(port);
    TLookupCalls calls;
    calls.Numeric = [service](const std::string& host) -> std::vector<TAddress> {
        addrinfo* list = nullptr;
        const addrinfo numeric = Hints(AI_NUMERICHOST);
        if (::getaddrinfo(host.c_str(), service.c_str(), &numeric, &list) != 0)
            return {};
        return Entries(list, ::freeaddrinfo);
    };
    calls.Resolve = [service](const std::string& host, std::vector<TAddress>& found) {
        const addrinfo hints = Hints(0);
        addrinfo* list = nullptr;
        const int result = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
        if (result == 0)
            found = Entries(list, ::freeaddrinfo);
        return result;
    };
    calls.ErrorText = ErrorText;
    calls.MakeSignal = [](std::string&) -> std::shared_ptr<TLookupSignal> {
        auto signal = std::make_shared<TEventSignal>();
        return signal->Done ? signal : nullptr;
    };
    return calls;
}

// Waits until a connect in progress completes, the user's stop or
// `limitMs` pass; 0 or the error (WSAETIMEDOUT for no answer or the stop,
// which the caller looks at).
int ConnectResult(SOCKET s, std::uint32_t limitMs) {
    WSAEVENT event = ::WSACreateEvent();
    if (event == WSA_INVALID_EVENT)
        return ::WSAGetLastError();
    int error = 0;
    if (::WSAEventSelect(s, event, FD_CONNECT) != 0) {
        error = ::WSAGetLastError();
    } else if (!WaitOrStop(event, limitMs)) {
        error = WSAETIMEDOUT;
    } else {
        WSANETWORKEVENTS happened{};
        if (::WSAEnumNetworkEvents(s, event, &happened) != 0)
            error = ::WSAGetLastError();
        else if (happened.lNetworkEvents & FD_CONNECT)
            error = happened.iErrorCode[FD_CONNECT_BIT];
        else
            error = WSAETIMEDOUT;
    }
    ::WSAEventSelect(s, nullptr, 0);
    ::WSACloseEvent(event);
    return error;
}

// Connects to the first of `addresses` that answers, each in turn; the
// connected socket's event, signalled for input and the server's close, in
// `connectedEvent`.
TConnectResult ConnectEach(const std::vector<TAddress>& addresses, std::uint32_t start, std::uint32_t limitMs,
                           WSAEVENT& connectedEvent) {
    return ConnectInTurn(addresses.size(), start, limitMs, [&](std::size_t index, std::uint32_t shareMs) {
        const auto* at = static_cast<const addrinfo*>(addresses[index].get());
        TConnectResult result;
        result.Failure = TConnectFailure::Other;
        const SOCKET s = ::WSASocketW(at->ai_family, at->ai_socktype, at->ai_protocol, nullptr, 0,
                                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        if (s == INVALID_SOCKET) {
            result.SystemText = ErrorText(::WSAGetLastError());
            return result;
        }
        u_long nonBlocking = 1;
        ::ioctlsocket(s, FIONBIO, &nonBlocking);
        // Commands are a few bytes each: send them at once.
        BOOL on = TRUE;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        // Acknowledge every segment at once rather than after Windows'
        // delayed-ack wait (200 ms by default): a server that holds back
        // a small segment until the last one is acknowledged (Nagle)
        // would stall a reply by that much. Systems without the control
        // keep their default.
        DWORD ackEvery = 1, returned = 0;
        ::WSAIoctl(s, SIO_TCP_SET_ACK_FREQUENCY, &ackEvery, sizeof ackEvery, nullptr, 0, &returned, nullptr, nullptr);
        int error = 0;
        if (::connect(s, at->ai_addr, int(at->ai_addrlen)) != 0) {
            error = ::WSAGetLastError();
            if (error == WSAEWOULDBLOCK)
                error = ConnectResult(s, shareMs);
        }
        WSAEVENT event = error == 0 ? ::WSACreateEvent() : WSA_INVALID_EVENT;
        if (error == 0 && (event == WSA_INVALID_EVENT || ::WSAEventSelect(s, event, FD_READ | FD_CLOSE) != 0))
            error = ::WSAGetLastError();
        if (error == 0) {
            connectedEvent = event;
            result.Socket = TSocket(s);
            result.Failure = TConnectFailure::None;
            return result;
        }
        if (event != WSA_INVALID_EVENT)
            ::WSACloseEvent(event);
        ::closesocket(s);
        result.Failure = error == WSAETIMEDOUT      ? TConnectFailure::NoAnswer
                         : error == WSAECONNREFUSED ? TConnectFailure::Refused
                                                    : TConnectFailure::Other;
        result.SystemText = ErrorText(error);
        return result;
    });
}

class TWin32NetSockets final : public TNetSockets {
public:
    TConnectResult Connect(const std::string& host, std::uint16_t port, std::uint32_t limitMs) override {
        TConnectResult result;
        if (!Started()) {
            result.Failure = TConnectFailure::Other;
            result.SystemText = "the network services did not start";
            return result;
        }
        const std::uint32_t start = SystemTicks();
        const std::vector<TAddress> found = LookUp(host, limitMs, LookupCalls(port), result);
        if (found.empty())
            return result;
        WSAEVENT event = WSA_INVALID_EVENT;
        result = ConnectEach(found, start, limitMs, event);
        Keep(result, event);
        return result;
    }

    // Keeps the event of a socket ConnectEach connected.
    void Keep(const TConnectResult& result, WSAEVENT event) {
        if (result.Socket != NO_SOCKET)
            FEvents[result.Socket] = event;
    }

    int Send(TSocket socket, const void* bytes, std::size_t size) override {
        const int sent = ::send(SOCKET(socket), static_cast<const char*>(bytes), int(size), 0);
        if (sent >= 0)
            return sent;
        return ::WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
    }

    int Receive(TSocket socket, void* buffer, std::size_t size) override {
        const int got = ::recv(SOCKET(socket), static_cast<char*>(buffer), int(size), 0);
        if (got > 0)
            return got;
        if (got == 0)
            return -1; // the server closed the connection
        return ::WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
    }

    void WaitReadable(TSocket socket, std::uint32_t timeoutMs, bool messages) override {
        auto it = FEvents.find(socket);
        if (it == FEvents.end()) {
            messages ? WaitForSignalOrMessages(NO_WAITABLE, timeoutMs) : ::Sleep(timeoutMs);
            return;
        }
        // The event stays signalled for arrivals the caller has taken
        // already: reset it, and return at once if something arrived since
        // the last look (what arrives from now on signals it again).
        WSANETWORKEVENTS happened{};
        if (::WSAEnumNetworkEvents(SOCKET(socket), it->second, &happened) != 0 ||
            (happened.lNetworkEvents & (FD_READ | FD_CLOSE)) != 0)
            return;
        if (messages)
            WaitForSignalOrMessages(TWaitable(it->second), timeoutMs);
        else
            WaitOrStop(it->second, timeoutMs);
    }

    void WaitWritable(TSocket socket, std::uint32_t timeoutMs) override {
        // select() cannot watch the stop: it is looked at between short steps.
        constexpr std::uint32_t kStepMs = 50;
        const std::uint32_t start = SystemTicks();
        for (std::uint32_t waited = 0; waited <= timeoutMs && !StopSignalled(); waited = SystemTicks() - start) {
            const std::uint32_t step = std::min(timeoutMs - waited, kStepMs);
            fd_set writable;
            FD_ZERO(&writable);
            FD_SET(SOCKET(socket), &writable);
            timeval limit{long(step / 1000), long(step % 1000) * 1000};
            if (::select(0, nullptr, &writable, nullptr, &limit) != 0 || step == 0)
                return;
        }
    }

    void Close(TSocket socket) override {
        auto it = FEvents.find(socket);
        if (it != FEvents.end()) {
            ForgetWaitable(TWaitable(it->second));
            ::WSACloseEvent(it->second);
            FEvents.erase(it);
        }
        ::closesocket(SOCKET(socket));
    }

private:
    std::map<TSocket, WSAEVENT> FEvents;
};

TWin32NetSockets& Sockets() {
    static TWin32NetSockets sockets;
    return sockets;
}

} // namespace

TNetSockets& SystemNetSockets() {
    return Sockets();
}

TConnectResult ConnectToAddresses(const std::vector<std::string>& addresses, std::uint16_t port,
                                  std::uint32_t limitMs) {
    const std::uint32_t start = SystemTicks();
    if (!Started())
        return {NO_SOCKET, TConnectFailure::Other, "the network services did not start"};
    WSAEVENT event = WSA_INVALID_EVENT;
    TConnectResult result = ConnectEach(NumericAddresses(addresses, LookupCalls(port)), start, limitMs, event);
    Sockets().Keep(result, event);
    return result;
}

} // namespace platform
