#include "serial/rfc2217/Rfc2217Port.h"
#include "platform/Clock.h"
#include "serial/PortKinds.h"
#include "serial/rfc2217/NetworkAddress.h"
#include "platform/Wait.h"

#include <algorithm>
#include <cstring>

namespace platform {
namespace {

using rfc2217::TClient;

// Bytes taken from the socket per call.
constexpr std::size_t kChunk = 4096;
// Bytes taken from the server per look, whatever it sends: a server that
// floods (data, or Telnet commands that carry none) is read in steps of
// this much, with a pause between them, so that no loop outlasts its time
// limit and no wait spins.
constexpr std::size_t kPumpBytes = 4 * kChunk;
constexpr std::uint32_t kFloodPauseMs = 5;
// What may wait for a server that does not read: more than this, and the
// port has failed.
constexpr std::size_t kUnsentLimit = 64 * 1024;
// The server's words when it closes a connection it will not serve.
constexpr std::size_t kWordsKept = 120;

std::uint8_t ParityValue(TParityMode parity) {
    switch (parity) {
    case TParityMode::None:
        return rfc2217::kParityNone;
    case TParityMode::Odd:
        return rfc2217::kParityOdd;
    case TParityMode::Even:
        return rfc2217::kParityEven;
    case TParityMode::Mark:
        return rfc2217::kParityMark;
    case TParityMode::Space:
        return rfc2217::kParitySpace;
    }
    return rfc2217::kParityNone;
}

std::uint8_t StopValue(TStopBitsMode stop) {
    switch (stop) {
    case TStopBitsMode::One:
        return rfc2217::kStopOne;
    case TStopBitsMode::OneAndHalf:
        return rfc2217::kStopOneAndHalf;
    case TStopBitsMode::Two:
        return rfc2217::kStopTwo;
    }
    return rfc2217::kStopOne;
}

std::uint8_t FlowValue(const TDeviceControl& s) {
    if (s.CtsOutputFlow || s.Rts == TRtsMode::Handshake)
        return rfc2217::kFlowHardware;
    if (s.XonXoffOutput || s.XonXoffInput)
        return rfc2217::kFlowXonXoff;
    return rfc2217::kFlowNone;
}

// The printable part of what a server said, for the user.
std::string Words(const rfc2217::TBytes& bytes) {
    std::string text;
    for (std::uint8_t b : bytes) {
        if (text.size() >= kWordsKept)
            break;
        if (b >= 0x20 && b < 0x7f)
            text += char(b);
        else if (!text.empty() && text.back() != ' ')
            text += ' ';
    }
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// Words of a server whose port another client has.
bool SaysHeld(const std::string& words) {
    std::string lower;
    for (char c : words)
        lower += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower.find("in use") != std::string::npos || lower.find("busy") != std::string::npos;
}

// Sleeps `ms` unless the user stops.
void Pause(std::uint32_t ms) {
    SystemWait(StopSignal(), ms);
}

} // namespace

std::string NetworkOpenFailureText(const TOpenError& error) {
    const std::string detail = error.SystemText.empty() ? "" : " (" + error.SystemText + ")";
    switch (error.Kind) {
    case TOpenFailure::Unreachable:
        return "no serial server answers at that address" + detail;
    case TOpenFailure::NotRfc2217:
        return "the server there is no RFC 2217 serial port server (a plain TCP port?)" + detail;
    case TOpenFailure::ServerClosed:
        return "the serial server closed the connection" +
               (error.SystemText.empty() ? std::string() : ", saying \"" + error.SystemText + "\"");
    default:
        return "";
    }
}

TRfc2217Port::TRfc2217Port(TNetSockets& sockets, TSocket socket, std::uint32_t answerLimitMs,
                           std::uint32_t purgeLimitMs)
    : FSockets(sockets), FSocket(socket), FAnswerLimitMs(answerLimitMs), FPurgeLimitMs(purgeLimitMs) {}

TRfc2217Port::~TRfc2217Port() {
    if (FServing)
        Flush(); // a last modem-line change or purge, if the socket takes it
    FSockets.Close(FSocket);
}

void TRfc2217Port::Flush() {
    rfc2217::TBytes more = FTelnet.TakeOutput();
    FUnsent.insert(FUnsent.end(), more.begin(), more.end());
    while (!FUnsent.empty() && !FGone) {
        const int sent = FSockets.Send(FSocket, FUnsent.data(), FUnsent.size());
        if (sent < 0)
            FGone = true;
        if (sent <= 0)
            break;
        FUnsent.erase(FUnsent.begin(), FUnsent.begin() + sent);
    }
    if (FUnsent.size() > kUnsentLimit && !FGone) {
        FGone = true;
        FGoneWhy = "the server takes nothing that is sent to it";
        FUnsent.clear();
    }
}

void TRfc2217Port::Pump() {
    Flush();
    FFlooded = false;
    std::uint8_t chunk[kChunk];
    for (std::size_t taken = 0; !FGone;) {
        if (taken >= kPumpBytes) {
            FFlooded = true; // the rest after a pause
            break;
        }
        const int got = FSockets.Receive(FSocket, chunk, sizeof chunk);
        if (got < 0)
            FGone = true;
        if (got <= 0)
            break;
        taken += std::size_t(got);
        FTelnet.Receive(chunk, std::size_t(got), FReceived);
        // A full input queue loses what comes on, as a serial port's does;
        // the server's replies behind it still count.
        if (FReceived.size() > FInQueueSize)
            FReceived.resize(FInQueueSize);
    }
    // Answers the negotiation needs go out at once.
    if (FTelnet.OutputPending())
        Flush();
}

template <class TDone> bool TRfc2217Port::AwaitReplies(std::uint32_t limitMs, TDone done) {
    // The network is real whatever clock the program counts in.
    const std::uint32_t start = SystemTicks();
    for (;;) {
        Pump();
        if (done())
            return true;
        const std::uint32_t waited = SystemTicks() - start;
        if (FGone || waited > limitMs || StopSignalled())
            return false;
        if (FFlooded)
            Pause(std::min(kFloodPauseMs, limitMs - waited + 1));
        else
            FSockets.WaitReadable(FSocket, limitMs - waited + 1, false);
    }
}

std::shared_ptr<TSerialPort> TRfc2217SerialIo::Open(const std::string& portName, TOpenError& error) {
    error = {};
    const auto name = ReadNetworkAddress(portName);
    if (!name) {
        error = {TOpenFailure::Missing, portName, "not an rfc2217://host:port address"};
        return nullptr;
    }
    const std::string device = NetworkAddressText(*name);
    const std::uint32_t start = SystemTicks();
    TConnectResult connected = FSockets.Connect(name->Host, name->TcpPort, FOpenLimitMs);
    if (connected.Socket == NO_SOCKET) {
        error = {connected.Failure == TConnectFailure::Stopped ? TOpenFailure::Other : TOpenFailure::Unreachable,
                 device, connected.SystemText};
        return nullptr;
    }
    auto port = std::make_shared<TRfc2217Port>(FSockets, connected.Socket, FAnswerLimitMs, FPurgeLimitMs);
    if (!port->Negotiate(device, start, FOpenLimitMs, error))
        return nullptr;
    return port;
}

bool TRfc2217Port::Negotiate(const std::string& device, std::uint32_t start, std::uint32_t limitMs, TOpenError& error) {
    auto fail = [&](TOpenFailure kind, const std::string& text) {
        error = {kind, device, text};
        return false;
    };
    const std::uint32_t used = SystemTicks() - start;
    const bool answered = AwaitReplies(used < limitMs ? limitMs - used : 0,
                                       [this] { return FTelnet.Negotiation() != TClient::ngPending; });
    bool serves = false;
    if (answered && FTelnet.Negotiation() == TClient::ngReady) {
        // A server whose port another client holds agrees first, then says
        // so and closes: a question it answers shows that it serves us.
        // One that answers none within the limit serves nobody.
        const TClient::TTicket rate = FTelnet.Request(rfc2217::cpSetBaudRate, TClient::BaudValue(0));
        const std::uint32_t spent = SystemTicks() - start;
        serves = AwaitReplies(spent < limitMs ? limitMs - spent : 0,
                              [this, rate] { return FTelnet.Answer(rate) != TClient::anPending; });
    }
    if (serves && !FGone && FTelnet.Negotiation() == TClient::ngReady) {
        FServing = true;
        return true;
    }
    if (StopSignalled())
        return fail(TOpenFailure::Other, "stopped");
    if (FGone && !FGoneWhy.empty())
        return fail(TOpenFailure::Other, FGoneWhy);
    // A server that will not serve us closes, often saying why: one serving
    // its port to someone else, one whose device is missing.
    if (FGone) {
        const std::string words = Words(FReceived);
        return fail(SaysHeld(words) ? TOpenFailure::Held : TOpenFailure::ServerClosed, words);
    }
    if (answered && FTelnet.Negotiation() == TClient::ngReady)
        return fail(TOpenFailure::Unreachable, "it agreed to serial port control, then answered nothing within " +
                                                   std::to_string(limitMs) + " ms");
    if (answered)
        return fail(TOpenFailure::NotRfc2217, "it refused serial port control");
    return fail(TOpenFailure::NotRfc2217, FTelnet.SpokeTelnet() ? "it did not agree to serial port control"
                                                                : "it answered no Telnet negotiation");
}

bool TRfc2217Port::Program(const TDeviceControl& s) {
    FSettingsFailure.clear();
    if (FGone)
        return false;
    if (s.ByteSize < 5 || s.ByteSize > 8) {
        FSettingsFailure = "character size " + std::to_string(unsigned(s.ByteSize));
        return false;
    }
    TClient& telnet = FTelnet;
    const TClient::TTicket line[] = {
        telnet.Request(rfc2217::cpSetBaudRate, TClient::BaudValue(s.BaudRate)),
        telnet.Request(rfc2217::cpSetDataSize, {s.ByteSize}),
        telnet.Request(rfc2217::cpSetParity, {ParityValue(s.Parity)}),
        telnet.Request(rfc2217::cpSetStopSize, {StopValue(s.StopBits)}),
    };
    const TClient::TTicket flow = telnet.Request(rfc2217::cpSetControl, {FlowValue(s)});
    TClient::TTicket modem[2] = {telnet.Request(rfc2217::cpSetControl, {s.DtrOn ? rfc2217::kDtrOn : rfc2217::kDtrOff}),
                                 0};
    if (s.Rts != TRtsMode::Handshake)
        modem[1] =
            telnet.Request(rfc2217::cpSetControl, {s.Rts == TRtsMode::High ? rfc2217::kRtsOn : rfc2217::kRtsOff});
    // Servers answer in order: once this query is answered, a modem-line
    // request still unanswered will stay so.
    const TClient::TTicket last = telnet.Request(rfc2217::cpSetBaudRate, TClient::BaudValue(0));
    AwaitReplies(FAnswerLimitMs, [&] {
        for (TClient::TTicket ticket : line)
            if (telnet.Answer(ticket) == TClient::anPending)
                return false;
        return telnet.Answer(last) != TClient::anPending;
    });
    if (FGone) {
        FSettingsFailure = FGoneWhy.empty() ? "the server closed the connection" : FGoneWhy;
        return false;
    }
    if (StopSignalled()) {
        FSettingsFailure = "stopped";
        return false;
    }
    static constexpr const char* kNames[] = {"rate", "character size", "parity", "stop bits"};
    for (std::size_t i = 0; i < std::size(line); ++i) {
        const TClient::TAnswer answer = telnet.Answer(line[i]);
        if (answer != TClient::anAccepted) {
            FSettingsFailure = std::string("the server ") +
                               (answer == TClient::anRefused ? "refused the " : "did not answer the ") + kNames[i];
            return false;
        }
    }
    if (telnet.Answer(flow) == TClient::anRefused) {
        FSettingsFailure = "the server refused the flow control";
        return false;
    }
    // A port that took the settings but not the modem lines has none.
    FNoModemLines = false;
    for (TClient::TTicket ticket : modem)
        if (ticket != 0 && telnet.Answer(ticket) != TClient::anAccepted)
            FNoModemLines = true;
    return true;
}

bool TRfc2217Port::SetQueueSizes(std::uint32_t inBytes, std::uint32_t outBytes) {
    FInQueueSize = std::max<std::uint32_t>(inBytes, 1);
    FOutQueueSize = std::max<std::uint32_t>(outBytes, 1);
    return true;
}

bool TRfc2217Port::SetTimeLimits(const TTimeLimits& limits) {
    FLimits = limits;
    return true;
}

bool TRfc2217Port::Purge(bool input, bool output) {
    if (!input && !output)
        return true;
    if (FGone)
        return false;
    Pump();
    if (input) {
        FReceived.clear();
        // A purge still unanswered since the last one: this server does not
        // answer them, and waiting for it would drop every reply.
        if (FTelnet.Discarding())
            FPurgesUnanswered = true;
        FTelnet.StopDiscarding();
    }
    const std::uint8_t which = input && output ? rfc2217::kPurgeBoth
                               : input         ? rfc2217::kPurgeReceived
                                               : rfc2217::kPurgeToSend;
    const TClient::TTicket purge = FTelnet.Request(rfc2217::cpPurgeData, {which});
    if (input && !FPurgesUnanswered)
        FTelnet.DiscardUntilPurged();
    Flush();
    // The command that follows a purge waits for its answer: a server may
    // hold data that arrives right behind a purge (ser2net for some 40 ms,
    // most of a reply's limit). A server slower than that is not waited for
    // again.
    if (!FPurgesUnanswered && !FPurgeAnswersLate &&
        !AwaitReplies(FPurgeLimitMs, [&] { return FTelnet.Answer(purge) != TClient::anPending; }))
        FPurgeAnswersLate = true;
    return !FGone;
}

bool TRfc2217Port::QueryQueues(std::uint32_t& inQueue, std::uint32_t& outQueue) {
    inQueue = outQueue = 0;
    if (FGone)
        return false;
    Pump();
    if (FGone)
        return false;
    inQueue = std::uint32_t(FReceived.size());
    outQueue = std::uint32_t(FUnsent.size());
    return true;
}

bool TRfc2217Port::Read(void* buf, std::uint32_t size, std::uint32_t& done) {
    done = 0;
    if (FReceived.size() < size && !FGone)
        Pump();
    done = std::min<std::uint32_t>(size, std::uint32_t(FReceived.size()));
    if (done > 0) {
        std::memcpy(buf, FReceived.data(), done);
        FReceived.erase(FReceived.begin(), FReceived.begin() + done);
    }
    return done > 0 || size == 0 || !FGone;
}

bool TRfc2217Port::Write(const void* buf, std::uint32_t size, std::uint32_t& done) {
    done = 0;
    if (FGone)
        return false;
    Flush();
    if (FUnsent.size() >= FOutQueueSize && FLimits.WriteTotalMs > 0) {
        FSockets.WaitWritable(FSocket, std::min<std::uint32_t>(FLimits.WriteTotalMs, 1000));
        Flush();
    }
    if (FGone)
        return false;
    if (FUnsent.size() >= FOutQueueSize)
        return true;
    const std::uint32_t room = FOutQueueSize - std::uint32_t(FUnsent.size());
    done = std::min(size, room);
    FTelnet.SendData(static_cast<const std::uint8_t*>(buf), done);
    Flush();
    return true;
}

bool TRfc2217Port::GetModemLines(std::uint8_t& lines) {
    lines = 0;
    Pump();
    std::uint8_t state = 0;
    // Nothing to tell before the server's first notification, as a port
    // without modem lines cannot tell.
    if (!FTelnet.ModemState(state))
        return false;
    if (state & rfc2217::kModemCts)
        lines |= mlCTS;
    if (state & rfc2217::kModemDsr)
        lines |= mlDSR;
    if (state & rfc2217::kModemRing)
        lines |= mlRING;
    if (state & rfc2217::kModemCd)
        lines |= mlCD;
    return true;
}

bool TRfc2217Port::SetModemLine(TModemControl line, bool on) {
    if (FGone || FNoModemLines)
        return false;
    const std::uint8_t value = line == TModemControl::DTR ? (on ? rfc2217::kDtrOn : rfc2217::kDtrOff)
                                                          : (on ? rfc2217::kRtsOn : rfc2217::kRtsOff);
    FTelnet.Request(rfc2217::cpSetControl, {value});
    Flush();
    return !FGone;
}

void TRfc2217Port::WaitForInput(std::uint32_t timeoutMs) {
    // A socket that was closed stays readable: watching it would spin.
    if (FGone) {
        WaitForSignalOrMessages(NO_WAITABLE, timeoutMs);
        return;
    }
    // A server that sends more than a look takes is read on after a pause.
    if (FFlooded) {
        WaitForSignalOrMessages(NO_WAITABLE, std::min(timeoutMs, kFloodPauseMs));
        return;
    }
    // Whatever runs in the wait may drop the port; its caller keeps it until
    // this returns, and nothing of it is touched after.
    FSockets.WaitReadable(FSocket, timeoutMs, true);
}

void TRfc2217Port::WaitForOutputRoom(std::uint32_t timeoutMs) {
    if (!FGone && !FUnsent.empty()) {
        FSockets.WaitWritable(FSocket, std::min<std::uint32_t>(timeoutMs, 100));
        Flush();
        return;
    }
    SystemWait(NO_WAITABLE, std::min<std::uint32_t>(timeoutMs, 2));
}

bool TRfc2217Port::Vanished() {
    return FGone;
}

TSerialIo& NetworkSerialIo() {
    static TRfc2217SerialIo network(SystemNetSockets());
    return network;
}

} // namespace platform
