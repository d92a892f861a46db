/*
 * Plays a serial server that speaks RFC 2217 over Telnet, or misbehaves as its script says, for
 * one client at a time. The constructor opens the listening socket and starts a thread; Run
 * accepts a connection and hands it to Serve, which takes the bytes apart, passes com port
 * requests to Subnegotiation and looks up finished command lines in the scripted replies. What the
 * client sent is gathered under lock_, so a test may read it while the thread runs, and it adds up
 * over all connections.
 */
#include "FakeRfc2217.h"

namespace rig {
namespace {

constexpr char IAC = char(255), DONT = char(254), DO = char(253), WONT = char(252), WILL = char(251), SB = char(250),
               SE = char(240), NOP = char(241);
constexpr char kBinary = 0, kComPort = 44, kEcho = 1, kWindowSize = 31;

// Telnet reads a lone 255 as the start of a command, so a 255 meant as data goes out twice: the
// bytes 41 FF 42 become 41 FF FF 42.
std::string Doubled(const std::string& bytes) {
    std::string out;
    for (char c : bytes) {
        out += c;
        if (c == IAC)
            out += IAC;
    }
    return out;
}

// Frames one answer of the com port option. Only the value is doubled, as the IACs of the frame
// must stay single: code 101 with 00 00 25 80 gives IAC SB 44 101 00 00 25 80 IAC SE.
std::string Sb(std::uint8_t code, const std::string& value) {
    return std::string{IAC, SB, kComPort, char(code)} + Doubled(value) + std::string{IAC, SE};
}

} // namespace

FakeRfc2217Server::FakeRfc2217Server(ServerScript script) : script_(std::move(script)) {
    listener_ = tcp::Listen(4, port_);
    // Started last, since Run uses the listener at once and Address() needs the port that Listen
    // has filled in.
    thread_ = std::thread([this] { Run(); });
}

FakeRfc2217Server::~FakeRfc2217Server() {
    stop_ = true;
    // The thread still accepts on the listener until it has seen stop_, so it is joined before the
    // socket is closed.
    thread_.join();
    tcp::Close(listener_);
}

std::string FakeRfc2217Server::Data() const {
    std::lock_guard<std::mutex> hold(lock_);
    return data_;
}

std::vector<ServerRequest> FakeRfc2217Server::Requests() const {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
}

std::vector<std::string> FakeRfc2217Server::Answers() const {
    std::lock_guard<std::mutex> hold(lock_);
    return answers_;
}

void FakeRfc2217Server::Run() {
    while (!stop_) {
        const tcp::Sock s = tcp::Accept(listener_, 50);
        if (s == tcp::kNone)
            continue;
        ++connections_;
        Serve(s);
        tcp::Close(s);
    }
}

// Sends bytes as they are; callers have already doubled any 255 in data.
void FakeRfc2217Server::Put(tcp::Sock s, const std::string& bytes) {
    if (!script_.ByteByByte) {
        tcp::Send(s, bytes.data(), bytes.size());
        return;
    }
    for (char c : bytes)
        tcp::Send(s, &c, 1);
}

// Takes the content between IAC SB and IAC SE with doubling already undone: option, command,
// value. Anything for another option, or too short to hold a command, is dropped without a record.
void FakeRfc2217Server::Subnegotiation(tcp::Sock s, const std::string& sb) {
    if (sb.size() < 2 || sb[0] != kComPort)
        return;
    const auto command = std::uint8_t(sb[1]);
    std::string value = sb.substr(2);
    {
        std::lock_guard<std::mutex> hold(lock_);
        requests_.push_back({command, value});
    }
    if (command == 1 && value.size() == 4) {
        // Four zero bytes ask for the current rate instead of setting one, so the answer carries
        // rate_, high byte first: 9600 goes out as 00 00 25 80.
        if (value == std::string(4, '\0')) {
            value = {char(rate_ >> 24), char(rate_ >> 16), char(rate_ >> 8), char(rate_)};
        } else {
            // Each byte goes through uint8_t first, because a signed char such as 0x80 would
            // otherwise spread its sign over the higher bytes.
            rate_ = std::uint32_t(std::uint8_t(value[0])) << 24 | std::uint32_t(std::uint8_t(value[1])) << 16 |
                    std::uint32_t(std::uint8_t(value[2])) << 8 | std::uint8_t(value[3]);
            if (script_.RefuseRate)
                value = {0, 0, char(0x25), char(0x80)};
        }
    }
    const bool modemLine =
        command == 5 && value.size() == 1 && (value[0] == 8 || value[0] == 9 || value[0] == 11 || value[0] == 12);
    if (modemLine && !script_.AnswerModemControl)
        return;
    // The answer is only stored here; the loop in Serve sends it once it is due, so data can still
    // be received in between.
    if (command == 12 && script_.PurgeAnswerDelayMs > 0) {
        purgeAnswer_ = Sb(std::uint8_t(command + 100), value);
        purgeDue_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(script_.PurgeAnswerDelayMs);
        return;
    }
    // The server's answer to a command has the command's code plus 100, so a rate request (1) is
    // answered as 101, with the value now in force.
    Put(s, Sb(std::uint8_t(command + 100), value));
}

// Builds one chunk of at least 4096 bytes from whole sequences and repeats it, so no sequence is
// cut at the seam.
void FakeRfc2217Server::Flood(tcp::Sock s) {
    std::string chunk;
    for (int i = 0; chunk.size() < 4096; ++i) {
        switch (script_.Floods) {
        case ServerScript::Nops:
            chunk += std::string{IAC, NOP};
            break;
        case ServerScript::EndlessSubnegotiation:
            chunk += chunk.empty() ? std::string{IAC, SB, kComPort, char(106)} : std::string(16, 'x');
            break;
        case ServerScript::Notifications:
            // The zero byte is built with a count, since the literal "\0" would make an empty
            // string.
            chunk += Sb(106, std::string(1, '\0')) + Sb(107, "\x30");
            break;
        case ServerScript::SignatureRequests:
            chunk += Sb(100, "");
            break;
        case ServerScript::UnknownOptions:
            // The option numbers run from 50 to 249 and start over, which keeps them below the
            // Telnet command codes from 250 up.
            chunk += std::string{IAC, DO, char(50 + i % 200), IAC, WILL, char(50 + i % 200)};
            break;
        case ServerScript::Data:
            chunk += std::string(64, 'z');
            break;
        case ServerScript::NoFlood:
            return;
        }
    }
    // The subnegotiation is opened once by the first chunk; what follows is filler alone, so it
    // never ends.
    const std::string more = script_.Floods == ServerScript::EndlessSubnegotiation ? std::string(4096, 'x') : chunk;
    char buffer[512];
    for (bool first = true; !stop_; first = false) {
        const std::string& bytes = first ? chunk : more;
        if (!tcp::Send(s, bytes.data(), bytes.size()))
            return;
        // Reading without waiting drains what the client sends and notices when it closes. A deaf
        // server finds that out only when a send fails.
        if (!script_.Deaf && tcp::Receive(s, buffer, sizeof buffer, 0) < 0)
            return;
    }
}

void FakeRfc2217Server::Serve(tcp::Sock s) {
    negotiated_ = false;
    switch (script_.Greet) {
    case ServerScript::CloseWithText: {
        // As a server whose port another client holds: it agrees, says so
        // and closes, after the client has read it all.
        Put(s, std::string{IAC, DO, kBinary, IAC, WILL, kBinary, IAC, DO, kComPort} + script_.Text);
        // Only the sending side is shut first. Closing a socket with unread input can reset the
        // connection and lose the text before the client has read it.
        tcp::ShutdownSend(s);
        char rest[256];
        while (!stop_ && tcp::Receive(s, rest, sizeof rest, 50) >= 0) {
        }
        return;
    }
    case ServerScript::PlainText:
        Put(s, script_.Text);
        break;
    case ServerScript::Rfc2217:
    case ServerScript::RefuseComPort:
        // Options the client does not know, which it must refuse.
        Put(s, std::string{IAC, WILL, kEcho, IAC, DO, kWindowSize});
        break;
    case ServerScript::Silent:
        break;
    }
    const bool telnet = script_.Greet == ServerScript::Rfc2217 || script_.Greet == ServerScript::RefuseComPort;
    // The state outlives a single read, since TCP may split a Telnet sequence anywhere, even
    // between IAC and its command.
    enum { Data, Iac, Verb, InSb, SbIac } state = Data;
    char verb = 0;
    std::string sb, line;
    // One byte of the port's data; false when the connection is to be dropped.
    bool commanded = false;
    auto dataByte = [&](char c) {
        commanded = true;
        {
            std::lock_guard<std::mutex> hold(lock_);
            data_ += c;
        }
        if (!purgeAnswer_.empty())
            ++dataBeforePurgeAnswer_;
        if (c != '\r') {
            line += c;
            return true;
        }
        // Returning false makes Serve return, and Run then closes the connection with the command
        // unanswered.
        if (!script_.DropOn.empty() && line == script_.DropOn)
            return false;
        if (!script_.NotifyOn.empty() && line == script_.NotifyOn)
            Put(s, Sb(107, "\x30"));
        if (auto reply = script_.Replies.find(line); reply != script_.Replies.end()) {
            const std::string& bytes = reply->second;
            if (script_.ByteByByte && bytes.size() > 1) // Telnet commands in the middle of the reply
                Put(s,
                    Doubled(bytes.substr(0, 1)) + std::string{IAC, NOP} + Sb(107, "\x30") + Doubled(bytes.substr(1)));
            else
                Put(s, Doubled(bytes));
        }
        line.clear();
        return true;
    };
    char buffer[512];
    while (!stop_) {
        // The wait is shortened while a purge answer is held back, so that it leaves close to its
        // due time.
        const int got = tcp::Receive(s, buffer, sizeof buffer, purgeAnswer_.empty() ? 50 : 1);
        if (got < 0)
            return;
        if (!purgeAnswer_.empty() && std::chrono::steady_clock::now() >= purgeDue_) {
            Put(s, purgeAnswer_);
            purgeAnswer_.clear();
        }
        // Without Telnet, as with Silent and PlainText, input is read and thrown away.
        for (int i = 0; i < got && telnet; ++i) {
            const char c = buffer[i];
            switch (state) {
            case Data:
                if (c == IAC)
                    state = Iac;
                else if (!dataByte(c))
                    return;
                break;
            case Iac:
                verb = c;
                state = c == SB ? InSb : (c == WILL || c == WONT || c == DO || c == DONT) ? Verb : Data;
                sb.clear();
                // A doubled IAC is one data byte of 255. Other commands without an option, such as
                // NOP, end here without effect.
                if (c == IAC && !dataByte(c))
                    return;
                break;
            case Verb: {
                state = Data;
                const char* name = verb == DONT ? "DONT " : verb == DO ? "DO " : verb == WONT ? "WONT " : "WILL ";
                {
                    std::lock_guard<std::mutex> hold(lock_);
                    answers_.push_back(name + std::to_string(int(std::uint8_t(c))));
                }
                if (c == kBinary && verb == WILL)
                    Put(s, std::string{IAC, DO, kBinary});
                else if (c == kBinary && verb == DO)
                    Put(s, std::string{IAC, WILL, kBinary});
                else if (c == kComPort && verb == WILL) {
                    Put(s, std::string{IAC, script_.Greet == ServerScript::RefuseComPort ? DONT : DO, kComPort});
                    // Set after a refusal too: the option has been settled either way.
                    negotiated_ = true;
                    if (script_.Floods != ServerScript::NoFlood && !script_.FloodOnFirstCommand)
                        return Flood(s);
                }
                break;
            }
            case InSb:
                if (c == IAC)
                    state = SbIac;
                else
                    sb += c;
                break;
            case SbIac:
                if (c == IAC) {
                    sb += IAC;
                    state = InSb;
                } else {
                    // With Stalls, later requests are dropped before Subnegotiation records them,
                    // so Requests() does not show them either.
                    if (!(script_.Stalls && negotiated_))
                        Subnegotiation(s, sb);
                    state = Data;
                }
                break;
            }
        }
        if (commanded && script_.FloodOnFirstCommand && script_.Floods != ServerScript::NoFlood)
            return Flood(s);
    }
}

} // namespace rig
