// TCP sockets on Winsock. Each connected socket has an event that
// WSAEventSelect signals when bytes or the server's close arrive, so that a
// wait for input sleeps on it in the same wait as the window's messages.
// The name lookup runs on a worker thread so that a resolver that hangs
// costs no more than the limit.
#include "Clock.h"
#include "NetSocket.h"
#include "Utf16Win32.h"
#include "Wait.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, whose types it uses.
#include <mstcpip.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {
namespace {

bool Started() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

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
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = flags;
    return hints;
}

std::string ErrorText(int error) {
    return SystemMessage(DWORD(error));
}

// The addresses of `host`, looked up within `limitMs`; nullptr with the
// reason in `failure` otherwise.
addrinfo* Lookup(const std::string& host, std::uint16_t port, std::uint32_t limitMs, std::string& failure) {
    const std::string service = std::to_string(port);
    addrinfo* list = nullptr;
    const addrinfo numeric = Hints(AI_NUMERICHOST);
    if (::getaddrinfo(host.c_str(), service.c_str(), &numeric, &list) == 0)
        return list;
    auto job = std::make_shared<TLookup>();
    std::thread([job, host, service] {
        const addrinfo hints = Hints(0);
        addrinfo* found = nullptr;
        const int result = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        std::lock_guard<std::mutex> lock(job->Lock);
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
    if (!job->Done.wait_for(lock, std::chrono::milliseconds(limitMs), [&job] { return job->Finished; })) {
        job->Abandoned = true;
        failure = "the name lookup of " + host + " took too long";
        return nullptr;
    }
    if (job->Result != 0)
        failure = host + ": " + ErrorText(job->Result);
    return job->List;
}

// Waits until a connect in progress completes; 0 or the error.
int ConnectResult(SOCKET s, std::uint32_t limitMs) {
    fd_set written, failed;
    FD_ZERO(&written);
    FD_ZERO(&failed);
    FD_SET(s, &written);
    FD_SET(s, &failed);
    timeval limit{long(limitMs / 1000), long(limitMs % 1000) * 1000};
    const int ready = ::select(0, nullptr, &written, &failed, &limit);
    if (ready == 0)
        return WSAETIMEDOUT;
    if (ready < 0)
        return ::WSAGetLastError();
    int error = 0;
    int size = sizeof error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0)
        return ::WSAGetLastError();
    return FD_ISSET(s, &failed) && error == 0 ? WSAECONNREFUSED : error;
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
        addrinfo* list = Lookup(host, port, limitMs, result.SystemText);
        if (!list) {
            result.Failure = TConnectFailure::NoSuchHost;
            return result;
        }
        result.Failure = TConnectFailure::Other;
        for (addrinfo* at = list; at; at = at->ai_next) {
            const std::uint32_t used = SystemTicks() - start;
            if (used > limitMs) {
                result.Failure = TConnectFailure::NoAnswer;
                result.SystemText = "no answer within " + std::to_string(limitMs) + " ms";
                break;
            }
            const SOCKET s = ::WSASocketW(at->ai_family, at->ai_socktype, at->ai_protocol, nullptr, 0,
                                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
            if (s == INVALID_SOCKET) {
                result.SystemText = ErrorText(::WSAGetLastError());
                continue;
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
            ::WSAIoctl(s, SIO_TCP_SET_ACK_FREQUENCY, &ackEvery, sizeof ackEvery, nullptr, 0, &returned, nullptr,
                       nullptr);
            int error = 0;
            if (::connect(s, at->ai_addr, int(at->ai_addrlen)) != 0) {
                error = ::WSAGetLastError();
                if (error == WSAEWOULDBLOCK)
                    error = ConnectResult(s, limitMs - used + 1);
            }
            WSAEVENT event = error == 0 ? ::WSACreateEvent() : WSA_INVALID_EVENT;
            if (error == 0 && (event == WSA_INVALID_EVENT || ::WSAEventSelect(s, event, FD_READ | FD_CLOSE) != 0))
                error = ::WSAGetLastError();
            if (error == 0) {
                FEvents[TSocket(s)] = event;
                result.Socket = TSocket(s);
                result.Failure = TConnectFailure::None;
                result.SystemText.clear();
                break;
            }
            if (event != WSA_INVALID_EVENT)
                ::WSACloseEvent(event);
            ::closesocket(s);
            result.Failure = error == WSAETIMEDOUT      ? TConnectFailure::NoAnswer
                             : error == WSAECONNREFUSED ? TConnectFailure::Refused
                                                        : TConnectFailure::Other;
            result.SystemText =
                error == WSAETIMEDOUT ? "no answer within " + std::to_string(limitMs) + " ms" : ErrorText(error);
        }
        ::freeaddrinfo(list);
        return result;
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
            ::WaitForSingleObject(it->second, timeoutMs);
    }

    void WaitWritable(TSocket socket, std::uint32_t timeoutMs) override {
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(SOCKET(socket), &writable);
        timeval limit{long(timeoutMs / 1000), long(timeoutMs % 1000) * 1000};
        ::select(0, nullptr, &writable, nullptr, &limit);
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

} // namespace

TNetSockets& SystemNetSockets() {
    static TWin32NetSockets sockets;
    return sockets;
}

} // namespace platform
