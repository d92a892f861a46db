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

#include <memory>

namespace platform {

// Connect, lookup and negotiation together.
inline constexpr std::uint32_t kNetworkOpenLimitMs = 3000;
// The replies to line settings.
inline constexpr std::uint32_t kNetworkAnswerLimitMs = 1500;
// The reply to a purge, which the next command waits for (a server slower
// than this is not waited for again).
inline constexpr std::uint32_t kNetworkPurgeLimitMs = 200;

// The words for the failures only a network port has; OpenFailureText
// gives them for those kinds.
std::string NetworkOpenFailureText(const TOpenError& error);

// One port open on a connection to a server.
class TRfc2217Port final : public TSerialPort {
public:
    // Takes `socket`, connected to a server that has not been negotiated
    // with yet.
    TRfc2217Port(TNetSockets& sockets, TSocket socket, std::uint32_t answerLimitMs, std::uint32_t purgeLimitMs);
    // Sends what is queued, if the socket takes it, and closes the connection.
    ~TRfc2217Port() override;
    TRfc2217Port(const TRfc2217Port&) = delete;
    TRfc2217Port& operator=(const TRfc2217Port&) = delete;

    // Negotiates the serial port with the server, within `limitMs` of
    // `start` (the system's ticks); false with `error` saying why the
    // server does not serve `device` to us.
    bool Negotiate(const std::string& device, std::uint32_t start, std::uint32_t limitMs, TOpenError& error);

    bool Program(const TDeviceControl& settings) override;
    std::string SettingsFailure() const override { return FSettingsFailure; }
    bool SetQueueSizes(std::uint32_t inBytes, std::uint32_t outBytes) override;
    bool SetTimeLimits(const TTimeLimits& limits) override;
    bool Purge(bool input, bool output) override;
    bool QueryQueues(std::uint32_t& inQueue, std::uint32_t& outQueue) override;
    bool Read(void* buf, std::uint32_t size, std::uint32_t& done) override;
    bool Write(const void* buf, std::uint32_t size, std::uint32_t& done) override;
    bool GetModemLines(std::uint8_t& lines) override;
    bool SetModemLine(TModemControl line, bool on) override;
    void WaitForInput(std::uint32_t timeoutMs) override;
    void WaitForOutputRoom(std::uint32_t timeoutMs) override;
    bool Vanished() override;

private:
    // Sends what is queued and takes in what arrived, without waiting.
    void Pump();
    void Flush();
    // Waits (without window messages) until `done` holds, the port is gone
    // or `limitMs` pass; true when `done` held.
    template <class TDone> bool AwaitReplies(std::uint32_t limitMs, TDone done);

    TNetSockets& FSockets;
    TSocket FSocket;
    std::uint32_t FAnswerLimitMs;
    std::uint32_t FPurgeLimitMs;
    bool FServing = false; // the negotiation succeeded
    rfc2217::TClient FTelnet;
    rfc2217::TBytes FReceived; // the port's data, not yet read
    rfc2217::TBytes FUnsent;   // bytes for the server the socket has not taken yet
    std::uint32_t FInQueueSize = 4096;
    std::uint32_t FOutQueueSize = 4096;
    TTimeLimits FLimits;
    bool FGone = false;
    std::string FGoneWhy;  // why the port failed, when the server did not close it
    bool FFlooded = false; // the last look took all it may: the socket still holds bytes
    bool FNoModemLines = false;
    bool FPurgesUnanswered = false; // the server does not answer purges
    bool FPurgeAnswersLate = false; // one took longer than its limit: waited for no more
    std::string FSettingsFailure;
};

class TRfc2217SerialIo final : public TSerialIo {
public:
    explicit TRfc2217SerialIo(TNetSockets& sockets) : FSockets(sockets) {}

    // `portName` is an "rfc2217://host:port" address. The port uses the
    // sockets and the limits of these services as they are now.
    std::shared_ptr<TSerialPort> Open(const std::string& portName, TOpenError& error) override;

    // The limits of opening and of waiting for replies (tests shorten or
    // lengthen them).
    void SetLimits(std::uint32_t openMs, std::uint32_t answerMs, std::uint32_t purgeMs = kNetworkPurgeLimitMs) {
        FOpenLimitMs = openMs;
        FAnswerLimitMs = answerMs;
        FPurgeLimitMs = purgeMs;
    }

private:
    TNetSockets& FSockets;
    std::uint32_t FOpenLimitMs = kNetworkOpenLimitMs;
    std::uint32_t FAnswerLimitMs = kNetworkAnswerLimitMs;
    std::uint32_t FPurgeLimitMs = kNetworkPurgeLimitMs;
};

} // namespace platform
