// The network serial port against a scripted RFC 2217 server on the
// loopback: the driver's exchanges through it, settings a server refuses,
// servers that serve no serial port, a port held by another client, and a
// server that drops the connection. The same on Linux and Windows.
#include "FakeRfc2217.h"
#include "unit/UnitExchange.h"
#include "serial/rfc2217/NetSocket.h"
#include "serial/SerialIo.h"
#include "serial/rfc2217/Rfc2217Port.h"
#include "serial/SerialDrv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

using platform::TOpenError;
using platform::TOpenFailure;
using rig::FakeRfc2217Server;
using rig::ServerScript;

namespace {

// Far beyond what a loopback reply takes on a busy machine: only a fault
// runs into it.
constexpr unsigned kPatientMs = 5000;
constexpr std::uint32_t kPatientOpenMs = 20000;
// The open and answer limits of the cases whose outcome is the same
// whether the server's words come in time or not, short to keep the suite
// quick; the result kind, not the time, is what is checked.
constexpr std::uint32_t kShortLimitMs = 300;

// The network port with limits that only a fault runs into, in place of
// the system's serial services for its lifetime.
struct PatientNetworkPort {
    platform::TRfc2217SerialIo Io;
    explicit PatientNetworkPort(platform::TNetSockets& sockets = platform::SystemNetSockets()) : Io(sockets) {
        Io.SetLimits(kPatientOpenMs, kPatientMs);
        platform::SetSerialIo(&Io);
    }
    ~PatientNetworkPort() { platform::SetSerialIo(nullptr); }
};

// A driver set to the port a scripted server serves, through the patient
// network port.
struct ServedDriver {
    FakeRfc2217Server server;
    PatientNetworkPort network;
    TSerialPortDriver driver{nullptr};
    explicit ServedDriver(const ServerScript& script, platform::TNetSockets& sockets = platform::SystemNetSockets())
        : server(script), network(sockets) {
        driver.SetPortName(server.Address());
    }
};

ServerScript Unit() {
    ServerScript script;
    script.Replies["?"] = "OK\r";
    script.Replies["U?"] = "QM5\r";
    script.Replies["V?"] = "1\xff"
                           "0\xff\r";
    script.Replies["E\xff"] = "\xff\xff\r";
    return script;
}

// The system's sockets, counting how often the port looks for input and
// how often it waits for it.
class CountingSockets final : public platform::TNetSockets {
public:
    platform::TConnectResult Connect(const std::string& host, std::uint16_t port, std::uint32_t limitMs) override {
        return FSystem.Connect(host, port, limitMs);
    }
    int Send(platform::TSocket s, const void* bytes, std::size_t size) override { return FSystem.Send(s, bytes, size); }
    int Receive(platform::TSocket s, void* buffer, std::size_t size) override {
        ++Receives;
        return FSystem.Receive(s, buffer, size);
    }
    void WaitReadable(platform::TSocket s, std::uint32_t timeoutMs, bool messages) override {
        ++Waits;
        FSystem.WaitReadable(s, timeoutMs, messages);
    }
    void WaitWritable(platform::TSocket s, std::uint32_t timeoutMs) override { FSystem.WaitWritable(s, timeoutMs); }
    void Close(platform::TSocket s) override { FSystem.Close(s); }
    int Receives = 0;
    int Waits = 0;

private:
    platform::TNetSockets& FSystem = platform::SystemNetSockets();
};

bool Has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

} // namespace

// The connection check's exchanges through the system's serial services,
// whole and with every byte sent on its own and Telnet commands inside the
// replies; IAC bytes in the data both ways.
TEST(NetworkPort, ConnectionCheckThroughTheDriver) {
    for (bool split : {false, true}) {
        SCOPED_TRACE(split ? "byte by byte" : "whole");
        ServerScript script = Unit();
        script.ByteByByte = split;
        ServedDriver served(script);
        auto& [server, network, driver] = served;
        driver.SetBaudRate(br38400);
        ASSERT_TRUE(driver.Connect());

        char ok[] = "?\0\0", unit[] = "U?\0\0", version[] = "V?\0\0";
        char reply[8] = {};
        EXPECT_TRUE(CommandUnit(&driver, ok, "OK", kPatientMs));
        ASSERT_TRUE(QueryUnit(&driver, unit, reply, 3, kPatientMs));
        EXPECT_STREQ(reply, "QM5");
        ASSERT_TRUE(QueryUnit(&driver, version, reply, 4, kPatientMs));
        EXPECT_EQ(std::string(reply, 4), "1\xff"
                                         "0\xff");
        char withIac[] = "E\xff\0\0";
        ASSERT_TRUE(QueryUnit(&driver, withIac, reply, 2, kPatientMs));
        EXPECT_EQ(std::string(reply, 2), "\xff\xff");
        EXPECT_EQ(server.Data(), "?\rU?\rV?\rE\xff\r");

        // The line settings as asked, and the options it offered refused.
        const auto requests = server.Requests();
        auto asked = [&](std::uint8_t command, const std::string& value) {
            return std::any_of(requests.begin(), requests.end(),
                               [&](const rig::ServerRequest& r) { return r.Command == command && r.Value == value; });
        };
        EXPECT_TRUE(asked(1, std::string("\0\0\x96\0", 4)));
        EXPECT_TRUE(asked(2, "\x08"));
        EXPECT_TRUE(asked(3, "\x01"));
        EXPECT_TRUE(asked(4, "\x01"));
        EXPECT_TRUE(asked(5, "\x08")); // DTR on
        EXPECT_TRUE(asked(5, "\x0b")); // RTS on
        const auto answers = server.Answers();
        EXPECT_TRUE(Has(answers, "DONT 1"));
        EXPECT_TRUE(Has(answers, "WONT 31"));

        // A new check connects afresh.
        driver.Disconnect();
        ASSERT_TRUE(driver.Connect());
        EXPECT_TRUE(CommandUnit(&driver, ok, "OK", kPatientMs));
        EXPECT_EQ(server.Connections(), 2);
    }
}

// A server may hold data that comes right behind a purge (ser2net does, for
// some 40 ms): each command goes out once the server has answered the purge
// before it, and the replies are whole.
TEST(NetworkPort, ACommandWaitsForTheAnswerToThePurgeBeforeIt) {
    ServerScript script = Unit();
    script.PurgeAnswerDelayMs = 20;
    ServedDriver served(script);
    auto& [server, network, driver] = served;
    network.Io.SetLimits(kPatientOpenMs, kPatientMs, kPatientMs);
    ASSERT_TRUE(driver.Connect());
    for (int i = 0; i < 3; ++i) {
        char unit[] = "U?\0\0"; // the exchange ends the command in place
        char reply[8] = {};
        ASSERT_TRUE(QueryUnit(&driver, unit, reply, 3, kPatientMs));
        EXPECT_STREQ(reply, "QM5");
    }
    EXPECT_EQ(server.DataBeforePurgeAnswer(), 0);
}

TEST(NetworkPort, RefusedRateFailsTheSettings) {
    ServerScript script = Unit();
    script.RefuseRate = true;
    ServedDriver served(script);
    auto& [server, network, driver] = served;
    driver.SetBaudRate(br115200);
    EXPECT_FALSE(driver.Connect());
    EXPECT_FALSE(driver.Connected());
    // It opened: the settings failed, as on a local port that cannot do them.
    EXPECT_EQ(driver.OpenError().Kind, TOpenFailure::None);
    EXPECT_EQ(driver.SettingsFailure(), "the server refused the rate");
}

// A server in front of a port without modem lines takes the line settings
// but never answers DTR and RTS: a port without modem lines, that works.
TEST(NetworkPort, UnansweredModemLinesMakeAPortWithoutThem) {
    ServerScript script = Unit();
    script.AnswerModemControl = false;
    FakeRfc2217Server server(script);
    platform::TRfc2217SerialIo io(platform::SystemNetSockets());
    io.SetLimits(kPatientOpenMs, kPatientMs);
    TOpenError error;
    const auto port = io.Open(server.Address(), error);
    ASSERT_TRUE(port) << platform::OpenFailureText(error);
    platform::TDeviceControl settings;
    settings.BaudRate = 115200;
    EXPECT_TRUE(port->Program(settings)) << port->SettingsFailure();
    EXPECT_FALSE(port->SetModemLine(platform::TModemControl::DTR, false));
    std::uint8_t lines = 0;
    EXPECT_FALSE(port->GetModemLines(lines));
    EXPECT_FALSE(port->Vanished());
}

// A host name is looked up (on a worker thread, bounded) before connecting.
TEST(NetworkPort, AHostNameIsLookedUp) {
    FakeRfc2217Server server(Unit());
    platform::TRfc2217SerialIo io(platform::SystemNetSockets());
    io.SetLimits(kPatientOpenMs, kPatientMs);
    TOpenError error;
    EXPECT_TRUE(io.Open("rfc2217://localhost:" + std::to_string(server.Port()), error))
        << platform::OpenFailureText(error);
}

// Every way a network port fails to open, with the kind the user is told.
TEST(NetworkPort, OpenFailuresTellWhy) {
    struct Case {
        const char* Name;
        ServerScript::Greeting Greet;
        const char* Text;
        TOpenFailure Kind;
    };
    const Case cases[] = {
        {"never negotiates", ServerScript::Silent, "", TOpenFailure::NotRfc2217},
        {"plain TCP port", ServerScript::PlainText, "SSH-2.0-OpenSSH_9.2\r\n", TOpenFailure::NotRfc2217},
        {"refuses com port control", ServerScript::RefuseComPort, "", TOpenFailure::NotRfc2217},
        {"held by another client", ServerScript::CloseWithText, "Port already in use\r\n", TOpenFailure::Held},
    };
    platform::TRfc2217SerialIo io(platform::SystemNetSockets());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Only the held port's words must come: the others fail alike
        // whether the server's answer comes in time or not.
        const bool waitForWords = c.Kind == TOpenFailure::Held;
        io.SetLimits(waitForWords ? kPatientOpenMs : kShortLimitMs, kShortLimitMs);
        ServerScript script;
        script.Greet = c.Greet;
        script.Text = c.Text;
        FakeRfc2217Server server(script);
        TOpenError error;
        EXPECT_FALSE(io.Open(server.Address(), error));
        EXPECT_EQ(error.Kind, c.Kind);
        EXPECT_EQ(error.Device, server.Address());
        EXPECT_FALSE(platform::OpenFailureText(error).empty());
        if (c.Kind == TOpenFailure::Held) {
            EXPECT_EQ(error.SystemText, "Port already in use");
        }
    }
    EXPECT_NE(platform::OpenFailureText({TOpenFailure::NotRfc2217, "", ""}).find("RFC 2217"), std::string::npos);
}

TEST(NetworkPort, NothingAnswersAtTheAddress) {
    platform::TRfc2217SerialIo io(platform::SystemNetSockets());
    io.SetLimits(kShortLimitMs, kShortLimitMs);

    // Nothing listens: the port of a listener that was closed.
    std::uint16_t port = 0;
    rig::tcp::Close(rig::tcp::Listen(1, port));
    TOpenError error;
    EXPECT_FALSE(io.Open("rfc2217://127.0.0.1:" + std::to_string(port), error));
    EXPECT_EQ(error.Kind, TOpenFailure::Unreachable);

    // A host that swallows the connection: a listener whose queue is full
    // drops further connection requests (on Windows it refuses them).
    const rig::tcp::Sock full = rig::tcp::Listen(0, port);
    const rig::tcp::Sock waiting[] = {rig::tcp::StartConnect(port), rig::tcp::StartConnect(port),
                                      rig::tcp::StartConnect(port)};
    EXPECT_FALSE(io.Open("rfc2217://127.0.0.1:" + std::to_string(port), error));
    EXPECT_EQ(error.Kind, TOpenFailure::Unreachable);
    for (rig::tcp::Sock s : waiting)
        rig::tcp::Close(s);
    rig::tcp::Close(full);
}

// The server drops the connection while a reply is awaited: the device
// went away, and the port says so.
TEST(NetworkPort, DropWhileReadingIsAVanishedDevice) {
    ServerScript script = Unit();
    script.DropOn = "M";
    ServedDriver served(script);
    auto& [server, network, driver] = served;
    ASSERT_TRUE(driver.Connect());
    char measure[] = "M\0\0";
    char reply[16] = {};
    // No reply comes: a short limit does.
    EXPECT_FALSE(QueryUnit(&driver, measure, reply, 7, 100));
    EXPECT_EQ(driver.CountRX(), 0u);
    EXPECT_EQ(driver.OutFreeSpace(), 0u);
    EXPECT_FALSE(driver.SendZString("?\r"));
    driver.Disconnect();
}

// A reply that never comes is waited for asleep on the socket, also after
// Telnet commands alone woke it and after the server dropped the
// connection: a wait that spun would look and wait thousands of times.
TEST(NetworkPort, WaitsSleepOnTheSocket) {
    for (bool dropped : {false, true}) {
        SCOPED_TRACE(dropped ? "dropped" : "connected");
        ServerScript script = Unit();
        script.NotifyOn = "X";
        script.DropOn = "D";
        script.ByteByByte = true;
        CountingSockets sockets;
        ServedDriver served(script, sockets);
        auto& [server, network, driver] = served;
        ASSERT_TRUE(driver.Connect());
        if (dropped)
            driver.SendZString("D\r");
        sockets.Receives = sockets.Waits = 0;
        char silent[] = "X\0\0";
        char reply[16] = {};
        EXPECT_FALSE(QueryUnit(&driver, silent, reply, 7, 300));
        EXPECT_LT(sockets.Receives, 100);
        EXPECT_LT(sockets.Waits, 100);
        driver.Disconnect();
    }
}

// A server that floods the port with data: a look takes a bounded share of
// it and the next comes after a pause, so that the waits of an exchange
// (for the purge's answer, for the reply) sleep instead of spinning.
TEST(NetworkPort, ADataFloodIsReadInPausedSteps) {
    ServerScript script = Unit();
    script.Floods = ServerScript::Data;
    script.FloodOnFirstCommand = true;
    CountingSockets sockets;
    ServedDriver served(script, sockets);
    auto& [server, network, driver] = served;
    ASSERT_TRUE(driver.Connect());
    char ok[] = "?\0\0";
    CommandUnit(&driver, ok, "OK", kPatientMs);
    sockets.Receives = 0;
    char measure[] = "M\0\0";
    char reply[16] = {};
    EXPECT_FALSE(QueryUnit(&driver, measure, reply, 7, 300)); // the purge's wait and the reply's
    // A look every 5 ms at the most, of four reads: some 500 in 500 ms; a
    // spinning wait made hundreds of thousands. On a busy machine the
    // server's writes come in pieces, each read as it comes (3215 reads
    // were seen under load): the bound is far from both.
    EXPECT_LT(sockets.Receives, 20000);
    driver.Disconnect();
}

// A hostile server that floods without end, once the negotiation is done or
// from the first command on: the open and the line settings end within
// their limits, and an exchange within its own, whatever it sends.
TEST(NetworkPort, AFloodingServerHoldsNothingPastItsLimits) {
    struct Case {
        const char* Name;
        ServerScript::Flood Flood;
    };
    const Case cases[] = {
        {"Telnet NOPs", ServerScript::Nops},
        {"a subnegotiation without end", ServerScript::EndlessSubnegotiation},
        {"line and modem state notifications", ServerScript::Notifications},
        {"signature requests", ServerScript::SignatureRequests},
        {"unknown options", ServerScript::UnknownOptions},
        {"data", ServerScript::Data},
    };
    using Clock = std::chrono::steady_clock;
    for (bool onCommand : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.Name) + (onCommand ? " from the first command" : " after the negotiation"));
            ServerScript script = Unit();
            script.Floods = c.Flood;
            script.FloodOnFirstCommand = onCommand;
            FakeRfc2217Server server(script);
            platform::TRfc2217SerialIo io(platform::SystemNetSockets());
            // Short limits after the negotiation (without bounds the open
            // never ended, whatever the limit); none that a fault does not
            // run into before the first command.
            if (onCommand)
                io.SetLimits(kPatientOpenMs, kPatientMs);
            else
                io.SetLimits(kShortLimitMs, kShortLimitMs);
            platform::SetSerialIo(&io);
            TSerialPortDriver driver(nullptr);
            driver.SetPortName(server.Address());
            const auto start = Clock::now();
            const bool connected = driver.Connect();
            EXPECT_LT(Clock::now() - start, std::chrono::seconds(onCommand ? 20 : 5));
            if (onCommand) {
                ASSERT_TRUE(connected) << driver.SettingsFailure();
                // The first command is answered; the flood comes behind it.
                char ok[] = "?\0\0";
                CommandUnit(&driver, ok, "OK", kPatientMs);
                char again[] = "?\0\0";
                const auto exchange = Clock::now();
                EXPECT_FALSE(CommandUnit(&driver, again, "OK", 50));
                EXPECT_LT(Clock::now() - exchange, std::chrono::seconds(5));
                EXPECT_LE(driver.CountRX(), 4096u);
            } else {
                // A server that floods answers none of the settings.
                EXPECT_FALSE(connected);
            }
            driver.Disconnect();
            platform::SetSerialIo(nullptr);
        }
    }
}

// A server that closes the connection during the open, with or without
// words, is called what it is; its words are the user's to read.
TEST(NetworkPort, AServerThatClosesDuringTheOpenIsNamed) {
    struct Case {
        const char* Words;
        TOpenFailure Kind;
        const char* Shown;
    };
    const Case cases[] = {
        {"Device open failure: Value or file not found\r\n", TOpenFailure::ServerClosed,
         "the serial server closed the connection, saying \"Device open failure: Value or file not found\""},
        {"", TOpenFailure::ServerClosed, "the serial server closed the connection"},
        {"Port already in use\r\n", TOpenFailure::Held, "held by another program"},
    };
    platform::TRfc2217SerialIo io(platform::SystemNetSockets());
    io.SetLimits(kPatientOpenMs, kShortLimitMs);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Words);
        ServerScript script;
        script.Greet = ServerScript::CloseWithText;
        script.Text = c.Words;
        FakeRfc2217Server server(script);
        TOpenError error;
        EXPECT_FALSE(io.Open(server.Address(), error));
        EXPECT_EQ(error.Kind, c.Kind);
        EXPECT_EQ(platform::OpenFailureText(error).rfind(c.Shown, 0), 0u) << platform::OpenFailureText(error);
    }
}

// A host name whose first address does not answer: the next one is tried
// within the same limit.
TEST(NetworkPort, EachAddressIsTriedWithinTheLimit) {
    // 127.0.0.1 swallows the connection (a listener whose queue is full);
    // 127.0.0.2, the same port, serves.
    std::uint16_t port = 0;
    const rig::tcp::Sock full = rig::tcp::Listen(0, port);
    const rig::tcp::Sock waiting[] = {rig::tcp::StartConnect(port), rig::tcp::StartConnect(port),
                                      rig::tcp::StartConnect(port)};
    const rig::tcp::Sock serving = rig::tcp::ListenOn("127.0.0.2", port);
    ASSERT_NE(serving, rig::tcp::kNone);
    const platform::TConnectResult result =
        platform::ConnectToAddresses({"127.0.0.1", "127.0.0.2"}, port, platform::kNetworkOpenLimitMs);
    EXPECT_NE(result.Socket, platform::NO_SOCKET) << result.SystemText;
    if (result.Socket != platform::NO_SOCKET)
        platform::SystemNetSockets().Close(result.Socket);
    rig::tcp::Close(serving);
    for (rig::tcp::Sock s : waiting)
        rig::tcp::Close(s);
    rig::tcp::Close(full);
}
