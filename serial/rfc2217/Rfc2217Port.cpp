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

TRfc2217SerialIo::~TRfc2217SerialIo() {
    for (auto& [handle, port] : FPorts)
        FSockets.Close(port.Socket);
}

TRfc2217SerialIo::TPort* TRfc2217SerialIo::Find(THandle h) {
    auto it = FPorts.find(h);
    return it == FPorts.end() ? nullptr : &it->second;
}

THandle TRfc2217SerialIo::FailOpen(TOpenFailure kind, const std::string& device, const std::string& text) {
    FLastOpen.Kind = kind;
    FLastOpen.Device = device;
    FLastOpen.SystemText = text;
    return INVALID_HANDLE;
}

void TRfc2217SerialIo::Flush(TPort& port) {
    rfc2217::TBytes more = port.Telnet.TakeOutput();
    port.Unsent.insert(port.Unsent.end(), more.begin(), more.end());
    while (!port.Unsent.empty() && !port.Gone) {
        const int sent = FSockets.Send(port.Socket, port.Unsent.data(), port.Unsent.size());
        if (sent < 0)
            port.Gone = true;
        if (sent <= 0)
            break;
        port.Unsent.erase(port.Unsent.begin(), port.Unsent.begin() + sent);
    }
    if (port.Unsent.size() > kUnsentLimit && !port.Gone) {
        port.Gone = true;
        port.GoneWhy = "the server takes nothing that is sent to it";
        port.Unsent.clear();
    }
}

void TRfc2217SerialIo::Pump(TPort& port) {
    Flush(port);
    port.Flooded = false;
    std::uint8_t chunk[kChunk];
    for (std::size_t taken = 0; !port.Gone;) {
        if (taken >= kPumpBytes) {
            port.Flooded = true; // the rest after a pause
            break;
        }
        const int got = FSockets.Receive(port.Socket, chunk, sizeof chunk);
        if (got < 0)
            port.Gone = true;
        if (got <= 0)
            break;
        taken += std::size_t(got);
        port.Telnet.Receive(chunk, std::size_t(got), port.Received);
        // A full input queue loses what comes on, as a serial port's does;
        // the server's replies behind it still count.
        if (port.Received.size() > port.InQueueSize)
            port.Received.resize(port.InQueueSize);
    }
    // Answers the negotiation needs go out at once.
    if (port.Telnet.OutputPending())
        Flush(port);
}

template <class TDone> bool TRfc2217SerialIo::AwaitReplies(TPort& port, std::uint32_t limitMs, TDone done) {
    // The network is real whatever clock the program counts in.
    const std::uint32_t start = SystemTicks();
    for (;;) {
        Pump(port);
        if (done())
            return true;
        const std::uint32_t waited = SystemTicks() - start;
        if (port.Gone || waited > limitMs || StopSignalled())
            return false;
        if (port.Flooded)
            Pause(std::min(kFloodPauseMs, limitMs - waited + 1));
        else
            FSockets.WaitReadable(port.Socket, limitMs - waited + 1, false);
    }
}

THandle TRfc2217SerialIo::Open(const std::string& portName) {
    FLastOpen = {};
    const auto name = ReadNetworkAddress(portName);
    if (!name)
        return FailOpen(TOpenFailure::Missing, portName, "not an rfc2217://host:port address");
    const std::string device = NetworkAddressText(*name);
    const std::uint32_t start = SystemTicks();
    TConnectResult connected = FSockets.Connect(name->Host, name->TcpPort, FOpenLimitMs);
    if (connected.Socket == NO_SOCKET)
        return FailOpen(connected.Failure == TConnectFailure::Stopped ? TOpenFailure::Other
                                                                      : TOpenFailure::Unreachable,
                        device, connected.SystemText);
    const std::uint32_t used = SystemTicks() - start;
    TPort port;
    port.Socket = connected.Socket;
    const bool answered = AwaitReplies(port, used < FOpenLimitMs ? FOpenLimitMs - used : 0,
                                       [&port] { return port.Telnet.Negotiation() != TClient::ngPending; });
    bool serves = false;
    if (answered && port.Telnet.Negotiation() == TClient::ngReady) {
        // A server whose port another client holds agrees first, then says
        // so and closes: a question it answers shows that it serves us.
        // One that answers none within the limit serves nobody.
        const TClient::TTicket rate = port.Telnet.Request(rfc2217::cpSetBaudRate, TClient::BaudValue(0));
        const std::uint32_t spent = SystemTicks() - start;
        serves = AwaitReplies(port, spent < FOpenLimitMs ? FOpenLimitMs - spent : 0,
                              [&port, rate] { return port.Telnet.Answer(rate) != TClient::anPending; });
    }
    if (serves && !port.Gone && port.Telnet.Negotiation() == TClient::ngReady) {
        const THandle handle = THandle(port.Socket);
        FPorts[handle] = std::move(port);
        return handle;
    }
    FSockets.Close(port.Socket);
    if (StopSignalled())
        return FailOpen(TOpenFailure::Other, device, "stopped");
    if (port.Gone && !port.GoneWhy.empty())
        return FailOpen(TOpenFailure::Other, device, port.GoneWhy);
    // A server that will not serve us closes, often saying why: one serving
    // its port to someone else, one whose device is missing.
    if (port.Gone) {
        const std::string words = Words(port.Received);
        return FailOpen(SaysHeld(words) ? TOpenFailure::Held : TOpenFailure::ServerClosed, device, words);
    }
    if (answered && port.Telnet.Negotiation() == TClient::ngReady)
        return FailOpen(TOpenFailure::Unreachable, device,
                        "it agreed to serial port control, then answered nothing within " +
                            std::to_string(FOpenLimitMs) + " ms");
    if (answered)
        return FailOpen(TOpenFailure::NotRfc2217, device, "it refused serial port control");
    return FailOpen(TOpenFailure::NotRfc2217, device,
                    port.Telnet.SpokeTelnet() ? "it did not agree to serial port control"
                                              : "it answered no Telnet negotiation");
}

bool TRfc2217SerialIo::Close(THandle h) {
    TPort* port = Find(h);
    if (!port)
        return false;
    Flush(*port); // a last modem-line change or purge, if the socket takes it
    FSockets.Close(port->Socket);
    FPorts.erase(h);
    return true;
}

bool TRfc2217SerialIo::Program(THandle h, const TDeviceControl& s) {
    FSettingsFailure.clear();
    TPort* port = Find(h);
    if (!port || port->Gone)
        return false;
    if (s.ByteSize < 5 || s.ByteSize > 8) {
        FSettingsFailure = "character size " + std::to_string(unsigned(s.ByteSize));
        return false;
    }
    TClient& telnet = port->Telnet;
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
    AwaitReplies(*port, FAnswerLimitMs, [&] {
        for (TClient::TTicket ticket : line)
            if (telnet.Answer(ticket) == TClient::anPending)
                return false;
        return telnet.Answer(last) != TClient::anPending;
    });
    if (port->Gone) {
        FSettingsFailure = port->GoneWhy.empty() ? "the server closed the connection" : port->GoneWhy;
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
    port->NoModemLines = false;
    for (TClient::TTicket ticket : modem)
        if (ticket != 0 && telnet.Answer(ticket) != TClient::anAccepted)
            port->NoModemLines = true;
    return true;
}

bool TRfc2217SerialIo::SetQueueSizes(THandle h, std::uint32_t inBytes, std::uint32_t outBytes) {
    TPort* port = Find(h);
    if (!port)
        return false;
    port->InQueueSize = std::max<std::uint32_t>(inBytes, 1);
    port->OutQueueSize = std::max<std::uint32_t>(outBytes, 1);
    return true;
}

bool TRfc2217SerialIo::SetTimeLimits(THandle h, const TTimeLimits& limits) {
    TPort* port = Find(h);
    if (!port)
        return false;
    port->Limits = limits;
    return true;
}

bool TRfc2217SerialIo::Purge(THandle h, bool input, bool output) {
    TPort* port = Find(h);
    if (!port)
        return false;
    if (!input && !output)
        return true;
    if (port->Gone)
        return false;
    Pump(*port);
    if (input) {
        port->Received.clear();
        // A purge still unanswered since the last one: this server does not
        // answer them, and waiting for it would drop every reply.
        if (port->Telnet.Discarding())
            port->PurgesUnanswered = true;
        port->Telnet.StopDiscarding();
    }
    const std::uint8_t which = input && output ? rfc2217::kPurgeBoth
                               : input         ? rfc2217::kPurgeReceived
                                               : rfc2217::kPurgeToSend;
    const TClient::TTicket purge = port->Telnet.Request(rfc2217::cpPurgeData, {which});
    if (input && !port->PurgesUnanswered)
        port->Telnet.DiscardUntilPurged();
    Flush(*port);
    // The command that follows a purge waits for its answer: a server may
    // hold data that arrives right behind a purge (ser2net for some 40 ms,
    // most of a reply's limit). A server slower than that is not waited for
    // again.
    if (!port->PurgesUnanswered && !port->PurgeAnswersLate &&
        !AwaitReplies(*port, FPurgeLimitMs, [&] { return port->Telnet.Answer(purge) != TClient::anPending; }))
        port->PurgeAnswersLate = true;
    return !port->Gone;
}

bool TRfc2217SerialIo::QueryQueues(THandle h, std::uint32_t& inQueue, std::uint32_t& outQueue) {
    inQueue = outQueue = 0;
    TPort* port = Find(h);
    if (!port || port->Gone)
        return false;
    Pump(*port);
    if (port->Gone)
        return false;
    inQueue = std::uint32_t(port->Received.size());
    outQueue = std::uint32_t(port->Unsent.size());
    return true;
}

bool TRfc2217SerialIo::Read(THandle h, void* buf, std::uint32_t size, std::uint32_t& done) {
    done = 0;
    TPort* port = Find(h);
    if (!port)
        return false;
    if (port->Received.size() < size && !port->Gone)
        Pump(*port);
    done = std::min<std::uint32_t>(size, std::uint32_t(port->Received.size()));
    if (done > 0) {
        std::memcpy(buf, port->Received.data(), done);
        port->Received.erase(port->Received.begin(), port->Received.begin() + done);
    }
    return done > 0 || size == 0 || !port->Gone;
}

bool TRfc2217SerialIo::Write(THandle h, const void* buf, std::uint32_t size, std::uint32_t& done) {
    done = 0;
    TPort* port = Find(h);
    if (!port || port->Gone)
        return false;
    Flush(*port);
    if (port->Unsent.size() >= port->OutQueueSize && port->Limits.WriteTotalMs > 0) {
        FSockets.WaitWritable(port->Socket, std::min<std::uint32_t>(port->Limits.WriteTotalMs, 1000));
        Flush(*port);
    }
    if (port->Gone)
        return false;
    if (port->Unsent.size() >= port->OutQueueSize)
        return true;
    const std::uint32_t room = port->OutQueueSize - std::uint32_t(port->Unsent.size());
    done = std::min(size, room);
    port->Telnet.SendData(static_cast<const std::uint8_t*>(buf), done);
    Flush(*port);
    return true;
}

bool TRfc2217SerialIo::GetModemLines(THandle h, std::uint8_t& lines) {
    lines = 0;
    TPort* port = Find(h);
    if (!port)
        return false;
    Pump(*port);
    std::uint8_t state = 0;
    // Nothing to tell before the server's first notification, as a port
    // without modem lines cannot tell.
    if (!port->Telnet.ModemState(state))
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

bool TRfc2217SerialIo::SetModemLine(THandle h, TModemControl line, bool on) {
    TPort* port = Find(h);
    if (!port || port->Gone || port->NoModemLines)
        return false;
    const std::uint8_t value = line == TModemControl::DTR ? (on ? rfc2217::kDtrOn : rfc2217::kDtrOff)
                                                          : (on ? rfc2217::kRtsOn : rfc2217::kRtsOff);
    port->Telnet.Request(rfc2217::cpSetControl, {value});
    Flush(*port);
    return !port->Gone;
}

void TRfc2217SerialIo::WaitForInput(THandle h, std::uint32_t timeoutMs) {
    TPort* port = Find(h);
    // A socket that was closed stays readable: watching it would spin.
    if (!port || port->Gone) {
        WaitForSignalOrMessages(NO_WAITABLE, timeoutMs);
        return;
    }
    // A server that sends more than a look takes is read on after a pause.
    if (port->Flooded) {
        WaitForSignalOrMessages(NO_WAITABLE, std::min(timeoutMs, kFloodPauseMs));
        return;
    }
    // Whatever runs in the wait may close the port: nothing of it is touched after.
    FSockets.WaitReadable(port->Socket, timeoutMs, true);
}

void TRfc2217SerialIo::WaitForOutputRoom(THandle h, std::uint32_t timeoutMs) {
    TPort* port = Find(h);
    if (port && !port->Gone && !port->Unsent.empty()) {
        FSockets.WaitWritable(port->Socket, std::min<std::uint32_t>(timeoutMs, 100));
        Flush(*port);
        return;
    }
    SystemWait(NO_WAITABLE, std::min<std::uint32_t>(timeoutMs, 2));
}

bool TRfc2217SerialIo::Vanished(THandle h) {
    TPort* port = Find(h);
    return !port || port->Gone;
}

TSerialIo& NetworkSerialIo() {
    static TRfc2217SerialIo network(SystemNetSockets());
    return network;
}

} // namespace platform
