#pragma once
// A scripted RFC 2217 serial server on 127.0.0.1 (a port of the system's
// choice), on its own thread, with a unit behind it that answers command
// lines:
//
//   rig::ServerScript script;
//   script.Replies["V?"] = "1.00\r";
//   rig::FakeRfc2217Server server(script);
//   driver.SetPortName(server.Address());      // rfc2217://127.0.0.1:port
//
// It serves one connection after another. It offers options nobody knows
// (the client must refuse them) and, with ByteByByte, sends every byte on
// its own with Telnet commands between the bytes of a reply.
#include "TcpRig.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rig {

struct ServerScript {
    enum Greeting { Rfc2217, Silent, PlainText, RefuseComPort, CloseWithText };
    Greeting Greet = Rfc2217;
    std::string Text;                           // what PlainText and CloseWithText say
    bool RefuseRate = false;                    // answers every rate with 9600
    bool AnswerModemControl = true;             // false: DTR/RTS requests get no reply
    bool ByteByByte = false;                    // every byte sent on its own
    std::map<std::string, std::string> Replies; // command line (no CR) -> the unit's bytes
    std::string DropOn;                         // the connection is closed when this command arrives
    std::string NotifyOn;                       // a modem state notification, nothing else, answers this command
    int PurgeAnswerDelayMs = 0;                 // a purge is answered this much later (data may come meanwhile)
    // What a hostile server sends without end once the negotiation is done
    // or from the first command on (reading on meanwhile unless it is Deaf).
    enum Flood { NoFlood, Nops, EndlessSubnegotiation, Notifications, SignatureRequests, UnknownOptions, Data };
    Flood Floods = NoFlood;
    bool FloodOnFirstCommand = false; // the flood starts with the first command, not after the negotiation
    bool Deaf = false;     // reads nothing the client sends once it floods
    bool Stalls = false;   // once the negotiation is done, answers nothing more
};

// A request of the com port option as the server received it.
struct ServerRequest {
    std::uint8_t Command;
    std::string Value;
};

class FakeRfc2217Server {
public:
    explicit FakeRfc2217Server(ServerScript script);
    ~FakeRfc2217Server();
    FakeRfc2217Server(const FakeRfc2217Server&) = delete;
    FakeRfc2217Server& operator=(const FakeRfc2217Server&) = delete;

    std::uint16_t Port() const { return port_; }
    std::string Address() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

    // The port's data the client sent, IAC doubling undone.
    std::string Data() const;
    std::vector<ServerRequest> Requests() const;
    // The client's answers to options: "DONT 1", "WONT 31", ...
    std::vector<std::string> Answers() const;
    int Connections() const { return connections_; }
    // Whether the negotiation of the current connection is done.
    bool Negotiated() const { return negotiated_; }
    // Bytes of the port's data that came while a purge was not answered yet.
    int DataBeforePurgeAnswer() const { return dataBeforePurgeAnswer_; }

private:
    void Run();
    void Serve(tcp::Sock s);
    void Put(tcp::Sock s, const std::string& bytes);
    void Subnegotiation(tcp::Sock s, const std::string& sb);
    // Sends the flood until the client closes or the server stops.
    void Flood(tcp::Sock s);

    ServerScript script_;
    tcp::Sock listener_ = tcp::kNone;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<bool> negotiated_{false};
    std::atomic<int> dataBeforePurgeAnswer_{0};
    std::string purgeAnswer_; // held back until purgeDue_
    std::chrono::steady_clock::time_point purgeDue_;
    mutable std::mutex lock_;
    std::string data_;
    std::vector<ServerRequest> requests_;
    std::vector<std::string> answers_;
    std::uint32_t rate_ = 9600;
    std::thread thread_;
};

} // namespace rig
