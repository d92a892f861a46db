#pragma once
// A serial port served over the network by an RFC 2217 server
// ("rfc2217://host:port"): the same services as a local port, over a TCP
// connection and the system's sockets.
//
// Opening connects, looks the name up and negotiates Telnet's binary mode
// both ways and the com port option, all within one time limit; a server
// that answers none of it, or refuses it, is no serial server. Line settings
// wait for the server's replies and fail when it answers another value, as
// a local port fails a setting it cannot do. A server that never answers
// modem-line control (a port without modem lines behind it) makes a port
// without modem lines, as a local pseudo-terminal is. Waits for input sleep
// on the socket. A connection the server drops is a device that went away.
#include "serial/rfc2217/NetSocket.h"
#include "serial/rfc2217/Rfc2217Protocol.h"
#include "serial/SerialIo.h"

#include <map>

namespace platform {

// Connect, lookup and negotiation together.
inline constexpr std::uint32_t kNetworkOpenLimitMs = 3000;
// The replies to line settings.
inline constexpr std::uint32_t kNetworkAnswerLimitMs = 1500;
// The reply to a purge, which the next command waits for (a server slower
// than this is not waited for again).
inline constexpr std::uint32_t kNetworkPurgeLimitMs = 200;

// The words for the failures only a network port has; each system's
// OpenFailureText gives them for those kinds.
std::string NetworkOpenFailureText(const TOpenError& error);

class TRfc2217SerialIo final : public TSerialIo {
public:
    explicit TRfc2217SerialIo(TNetSockets& sockets) : FSockets(sockets) {}
    ~TRfc2217SerialIo() override;

    // `portName` is an "rfc2217://host:port" address.
    THandle Open(const std::string& portName) override;
    TOpenError LastOpenError() const override { return FLastOpen; }
    bool Close(THandle h) override;
    bool Program(THandle h, const TDeviceControl& settings) override;
    bool SetQueueSizes(THandle h, std::uint32_t inBytes, std::uint32_t outBytes) override;
    bool SetTimeLimits(THandle h, const TTimeLimits& limits) override;
    bool Purge(THandle h, bool input, bool output) override;
    bool QueryQueues(THandle h, std::uint32_t& inQueue, std::uint32_t& outQueue) override;
    bool Read(THandle h, void* buf, std::uint32_t size, std::uint32_t& done) override;
    bool Write(THandle h, const void* buf, std::uint32_t size, std::uint32_t& done) override;
    bool GetModemLines(THandle h, std::uint8_t& lines) override;
    bool SetModemLine(THandle h, TModemControl line, bool on) override;
    void WaitForInput(THandle h, std::uint32_t timeoutMs) override;
    void WaitForOutputRoom(THandle h, std::uint32_t timeoutMs) override;
    bool Vanished(THandle h) override;

    // The limits of opening and of waiting for replies (tests shorten or
    // lengthen them).
    void SetLimits(std::uint32_t openMs, std::uint32_t answerMs, std::uint32_t purgeMs = kNetworkPurgeLimitMs) {
        FOpenLimitMs = openMs;
        FAnswerLimitMs = answerMs;
        FPurgeLimitMs = purgeMs;
    }
    std::string LastSettingsFailure() const override { return FSettingsFailure; }

private:
    struct TPort {
        TSocket Socket = NO_SOCKET;
        rfc2217::TClient Telnet;
        rfc2217::TBytes Received; // the port's data, not yet read
        rfc2217::TBytes Unsent;   // bytes for the server the socket has not taken yet
        std::uint32_t InQueueSize = 4096;
        std::uint32_t OutQueueSize = 4096;
        TTimeLimits Limits;
        bool Gone = false;
        std::string GoneWhy;  // why the port failed, when the server did not close it
        bool Flooded = false; // the last look took all it may: the socket still holds bytes
        bool NoModemLines = false;
        bool PurgesUnanswered = false; // the server does not answer purges
        bool PurgeAnswersLate = false; // one took longer than its limit: waited for no more
    };
    TPort* Find(THandle h);
    // Sends what is queued and takes in what arrived, without waiting.
    void Pump(TPort& port);
    void Flush(TPort& port);
    // Waits (without window messages) until `done` holds, the port is gone
    // or `limitMs` pass; true when `done` held.
    template <class TDone> bool AwaitReplies(TPort& port, std::uint32_t limitMs, TDone done);
    THandle FailOpen(TOpenFailure kind, const std::string& device, const std::string& text);

    TNetSockets& FSockets;
    std::map<THandle, TPort> FPorts;
    TOpenError FLastOpen;
    std::string FSettingsFailure;
    std::uint32_t FOpenLimitMs = kNetworkOpenLimitMs;
    std::uint32_t FAnswerLimitMs = kNetworkAnswerLimitMs;
    std::uint32_t FPurgeLimitMs = kNetworkPurgeLimitMs;
};

} // namespace platform
