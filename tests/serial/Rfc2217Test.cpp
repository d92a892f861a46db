// The network port's Telnet client as pure logic, fed the byte sequences a
// server sends (split anywhere), and the network port names.
#include "serial/rfc2217/Rfc2217Protocol.h"
#include "ports/PortName.h"
#include "serial/rfc2217/NetworkAddress.h"

#include <gtest/gtest.h>

#include <string>

using namespace platform::rfc2217;
using platform::TPortName;

namespace {

// Taking ints lets protocol constants, characters and plain numbers mix in one list without
// narrowing errors. Each value is cut to its low eight bits.
TBytes B(std::initializer_list<int> bytes) {
    TBytes out;
    for (int b : bytes)
        out.push_back(std::uint8_t(b));
    return out;
}

// The first argument is a copy, so kAgree can be extended again and again without changing.
TBytes Cat(TBytes a, const TBytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The server's side of a good negotiation.
const TBytes kAgree = B({IAC, DO, OPT_BINARY, IAC, WILL, OPT_BINARY, IAC, DO, OPT_COM_PORT});

// Feeds `bytes` in pieces of `piece` bytes; returns the port's data.
TBytes Feed(TClient& client, const TBytes& bytes, std::size_t piece) {
    // The client appends to data on each call and carries a half-read command over to the next
    // one. The last piece is cut to what is left, and piece must be above zero or the loop would
    // not advance.
    TBytes data;
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        client.Receive(bytes.data() + at, std::min(piece, bytes.size() - at), data);
    return data;
}

} // namespace

TEST(Rfc2217Client, OffersBinaryBothWaysAndComPortControl) {
    TClient client;
    // The offers are queued as soon as the client exists, before any byte arrives. Tests that look
    // at later output therefore take them out first.
    EXPECT_EQ(client.TakeOutput(), B({IAC, WILL, OPT_BINARY, IAC, DO, OPT_BINARY, IAC, WILL, OPT_COM_PORT}));
    EXPECT_EQ(client.Negotiation(), TClient::ngPending);
    EXPECT_FALSE(client.SpokeTelnet());
}

// Whatever the server says, in whatever pieces it arrives: the negotiation's
// outcome, the port's data and the client's answers.
TEST(Rfc2217Client, ServerStreamsInEveryPieceSize) {
    // A notification the server sends unasked. One case below puts it between the data bytes '2'
    // and '3', where it must vanish from the data without an answer.
    const TBytes modem = Subnegotiation(kServerOffset + cpNotifyModemState, B({0x30}));
    struct Case {
        const char* Name;
        TBytes FromServer;
        TClient::TNegotiation Outcome;
        TBytes Data;
        TBytes Answers; // what the client sends back (after its offers)
    };
    // Outcome needs all three agreements: one refusal gives ngRefused, while a missing answer
    // leaves ngPending. Data is what remains once commands are removed and doubled IACs are made
    // single, so four IACs in a row give two data bytes.
    const Case cases[] = {
        {"agreed", kAgree, TClient::ngReady, {}, {}},
        {"IAC doubled in data",
         Cat(kAgree, B({'a', IAC, IAC, 'b', IAC, IAC, IAC, IAC})),
         TClient::ngReady,
         B({'a', IAC, 'b', IAC, IAC}),
         {}},
        {"commands between data bytes",
         Cat(Cat(Cat(kAgree, B({'1', IAC, 241, '2'})), modem), B({'3', IAC, 249, '\r'})),
         TClient::ngReady,
         B({'1', '2', '3', '\r'}),
         {}},
        {"unknown options refused",
         Cat(B({IAC, WILL, 1, IAC, DO, 31, IAC, WILL, 3}), kAgree),
         TClient::ngReady,
         {},
         B({IAC, DONT, 1, IAC, WONT, 31, IAC, DONT, 3})},
        {"a refusal of an unknown option needs no answer",
         Cat(B({IAC, WONT, 1, IAC, DONT, 31}), kAgree),
         TClient::ngReady,
         {},
         {}},
        {"com port control refused",
         B({IAC, DO, OPT_BINARY, IAC, WILL, OPT_BINARY, IAC, DONT, OPT_COM_PORT}),
         TClient::ngRefused,
         {},
         {}},
        {"binary refused",
         B({IAC, DONT, OPT_BINARY, IAC, WILL, OPT_BINARY, IAC, DO, OPT_COM_PORT}),
         TClient::ngRefused,
         {},
         {}},
        {"plain text, never negotiated",
         B({'l', 'o', 'g', 'i', 'n', ':', ' '}),
         TClient::ngPending,
         B({'l', 'o', 'g', 'i', 'n', ':', ' '}),
         {}},
        {"only a part answered", B({IAC, DO, OPT_BINARY, IAC, WILL, OPT_BINARY}), TClient::ngPending, {}, {}},
        {"the server asks for the signature",
         Cat(kAgree, Subnegotiation(kServerOffset + cpSignature, {})),
         TClient::ngReady,
         {},
         Subnegotiation(cpSignature, B({'Q', 'M', '5', ' ', 'D', 'e', 'm', 'o'}))},
    };
    for (const Case& c : cases) {
        // Pieces of one byte split every command and every IAC pair. Pieces of two cut across the
        // three-byte commands, pieces of three line up with those in kAgree, and the size plus one
        // delivers the whole stream in a single call.
        for (std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(3), c.FromServer.size() + 1}) {
            SCOPED_TRACE(std::string(c.Name) + ", pieces of " + std::to_string(piece));
            TClient client;
            // Takes the opening offers away, so that the last check sees answers only.
            client.TakeOutput();
            EXPECT_EQ(Feed(client, c.FromServer, piece), c.Data);
            EXPECT_EQ(client.Negotiation(), c.Outcome);
            EXPECT_EQ(client.TakeOutput(), c.Answers);
        }
    }
}

TEST(Rfc2217Client, ServerCommandsAnsweredOnceOnly) {
    // An option the server enables again, or a repeated agreement, is no
    // change: answering it would loop.
    TClient client;
    client.TakeOutput();
    // The second kAgree repeats a state already reached, so neither copy may produce output.
    Feed(client, Cat(kAgree, kAgree), 1);
    EXPECT_EQ(client.TakeOutput(), TBytes{});
    // The server turning binary off later is acknowledged.
    Feed(client, B({IAC, WONT, OPT_BINARY}), 1);
    EXPECT_EQ(client.TakeOutput(), B({IAC, DONT, OPT_BINARY}));
}

// A server that asks without end (every option, its signature) gets one
// answer to each question: what the client queues stays small however long
// the server goes on.
TEST(Rfc2217Client, EndlessQuestionsGetOneAnswerEach) {
    TClient client;
    Feed(client, kAgree, 1);
    client.TakeOutput();
    TBytes questions;
    // Each option is asked about in both directions, which costs up to two refusals of three
    // bytes. The com port option is left out because the client has agreed to it.
    for (int option = 1; option < 256; ++option)
        if (option != OPT_COM_PORT)
            questions = Cat(questions, B({IAC, DO, option, IAC, WILL, option}));
    questions = Cat(questions, Subnegotiation(kServerOffset + cpSignature, {}));
    std::size_t queued = 0;
    for (int round = 0; round < 200; ++round) {
        // One round is shorter than 4096 bytes, so each call takes in the whole set of questions.
        Feed(client, questions, 4096);
        queued += client.TakeOutput().size();
    }
    // A refusal each way for each option, and the signature once.
    EXPECT_LE(queued, 2 * 3 * 255 + 6 + 8 + 2);
    // The lower bound of 1500 keeps a client that answers nothing from passing.
    EXPECT_GT(queued, 2 * 3 * 250u);
}

TEST(Rfc2217Client, DataToTheServerDoublesIac) {
    TClient client;
    client.TakeOutput();
    // Three of the six bytes are IAC, so nine go out. A single IAC would be read by the server as
    // the start of a command.
    const TBytes data = B({'V', IAC, '?', IAC, IAC, '\r'});
    client.SendData(data.data(), data.size());
    EXPECT_EQ(client.TakeOutput(), B({'V', IAC, IAC, '?', IAC, IAC, IAC, IAC, '\r'}));
}

TEST(Rfc2217Client, RequestsMatchedToTheirReplies) {
    TClient client;
    Feed(client, kAgree, 1);
    client.TakeOutput();
    // Each request returns a ticket, and the answer is looked up by it later. Two baud rate
    // requests are open at once here, so the command code alone cannot tell which one a reply
    // belongs to.
    const auto rate = client.Request(cpSetBaudRate, TClient::BaudValue(115200));
    const auto size = client.Request(cpSetDataSize, B({8}));
    const auto dtr = client.Request(cpSetControl, B({kDtrOn}));
    // A rate of zero asks for the current rate and sets nothing, so there is no wanted value for
    // the reply to differ from.
    const auto query = client.Request(cpSetBaudRate, TClient::BaudValue(0));
    // On the wire as RFC 2217 has it, a value byte of 255 doubled.
    EXPECT_EQ(Subnegotiation(cpSetBaudRate, TClient::BaudValue(0x01C2FF)),
              B({IAC, SB, OPT_COM_PORT, 1, 0, 0x01, 0xC2, IAC, IAC, IAC, SE}));

    struct Step {
        TBytes Reply;
        TClient::TTicket Ticket;
        TClient::TAnswer Answer;
    };
    // Replies go to the oldest open request with the same command. The same 9600 is thus a refusal
    // for the first ticket, which wanted 115200, and an acceptance for the query.
    const Step steps[] = {
        // The rate refused: the server answers the rate it keeps.
        {Subnegotiation(kServerOffset + cpSetBaudRate, TClient::BaudValue(9600)), rate, TClient::anRefused},
        {Subnegotiation(kServerOffset + cpSetDataSize, B({8})), size, TClient::anAccepted},
        // A line state notification is no reply to anything.
        {Subnegotiation(kServerOffset + cpNotifyLineState, B({0x60})), dtr, TClient::anPending},
        // The second rate reply answers the query: any value.
        {Subnegotiation(kServerOffset + cpSetBaudRate, TClient::BaudValue(9600)), query, TClient::anAccepted},
    };
    for (const Step& step : steps) {
        Feed(client, step.Reply, 1);
        EXPECT_EQ(client.Answer(step.Ticket), step.Answer);
    }
    EXPECT_EQ(client.Unanswered(cpSetControl), 1u); // a server without modem lines never answers
    // A refused request counts as answered too, so both rate requests are closed.
    EXPECT_EQ(client.Unanswered(cpSetBaudRate), 0u);
}

TEST(Rfc2217Client, ModemStateFromNotifications) {
    TClient client;
    Feed(client, kAgree, 1);
    std::uint8_t state = 0;
    // Agreeing on the option gives no modem state yet. Until the first notification the call
    // returns false, which callers must tell apart from a state with all lines off.
    EXPECT_FALSE(client.ModemState(state));
    // The low bit is set along with the two line flags to show that the byte is handed on whole,
    // not masked down to the lines.
    Feed(client, Subnegotiation(kServerOffset + cpNotifyModemState, B({kModemCts | kModemCd | 0x01})), 1);
    ASSERT_TRUE(client.ModemState(state));
    EXPECT_EQ(state, kModemCts | kModemCd | 0x01);
}

TEST(Rfc2217Client, DataBeforeThePurgeReplyIsDropped) {
    TClient client;
    Feed(client, kAgree, 1);
    client.Request(cpPurgeData, B({kPurgeReceived}));
    client.DiscardUntilPurged();
    // The old data ends in a doubled IAC. The client has to go on reading Telnet while it
    // discards, or it could miss the purge reply that ends the discarding.
    const TBytes stream =
        Cat(Cat(B({'o', 'l', 'd', IAC, IAC}), Subnegotiation(kServerOffset + cpPurgeData, B({1}))), B({'n', 'e', 'w'}));
    // In one piece, the reply sits in the middle of the buffer, so dropping must stop partway
    // through a call. Byte by byte, the discarding has to last across calls.
    for (std::size_t piece : {std::size_t(1), stream.size()}) {
        TClient fresh;
        Feed(fresh, kAgree, 1);
        fresh.Request(cpPurgeData, B({kPurgeReceived}));
        fresh.DiscardUntilPurged();
        EXPECT_EQ(Feed(fresh, stream, piece), B({'n', 'e', 'w'}));
        EXPECT_FALSE(fresh.Discarding());
    }
    // A purge of the output only leaves the input alone.
    TClient output;
    Feed(output, kAgree, 1);
    // The request alone starts no discarding, since DiscardUntilPurged is not called here. The
    // reply is still taken out of the data and the doubled IAC becomes one byte.
    output.Request(cpPurgeData, B({kPurgeToSend}));
    EXPECT_EQ(Feed(output, stream, 1), B({'o', 'l', 'd', IAC, 'n', 'e', 'w'}));
}

TEST(NetworkPortName, AddressesStrictlyValidated) {
    struct Case {
        const char* Text;
        const char* Host; // nullptr: refused
        unsigned Port;
    };
    // A host whose last label reads as a number, decimal or hex, must be a full dotted address:
    // 1.2.3, 127.1 and bench.0x1f are refused. 0x-lab.example and bench-pc.0xlab pass because
    // their last labels are not numbers. Ports run from 1 to 65535 without leading zeros, and an
    // IPv6 host needs brackets so that its colons are not mistaken for the one before the port.
    const Case cases[] = {
        {"rfc2217://bench-pc:4001", "bench-pc", 4001},
        {"RFC2217://Bench-PC.lab.example:1", "Bench-PC.lab.example", 1},
        {"rfc2217://192.168.10.7:65535", "192.168.10.7", 65535},
        {"rfc2217://[::1]:4001", "::1", 4001},
        {"rfc2217://[fe80::1:2]:7000", "fe80::1:2", 7000},
        {"rfc2217://[::ffff:10.0.0.1]:23", "::ffff:10.0.0.1", 23},
        {"rfc2217://[1:2:3:4:5:6:7:8]:23", "1:2:3:4:5:6:7:8", 23},
        {"rfc2217://bench-pc:0", nullptr, 0},
        {"rfc2217://bench-pc:65536", nullptr, 0},
        {"rfc2217://bench-pc:04001", nullptr, 0},
        {"rfc2217://bench-pc", nullptr, 0},
        {"rfc2217://bench-pc:", nullptr, 0},
        {"rfc2217://:4001", nullptr, 0},
        {"rfc2217://bench-pc:4001/", nullptr, 0},
        {"rfc2217://bench-pc:4001x", nullptr, 0},
        {"rfc2217://user@bench-pc:4001", nullptr, 0},
        {"rfc2217://bench_pc:4001", nullptr, 0},
        {"rfc2217://-bench:4001", nullptr, 0},
        {"rfc2217://bench..pc:4001", nullptr, 0},
        {"rfc2217://256.1.1.1:4001", nullptr, 0},
        {"rfc2217://1.2.3:4001", nullptr, 0},
        {"rfc2217://127.1:4001", nullptr, 0},
        {"rfc2217://0x7f.1:1", nullptr, 0},
        {"rfc2217://0x7f000001:1", nullptr, 0},
        {"rfc2217://bench.0x1f:1", nullptr, 0},
        {"rfc2217://010.0.0.1:1", nullptr, 0},
        {"rfc2217://0x-lab.example:1", "0x-lab.example", 1},
        {"rfc2217://bench-pc.0xlab:1", "bench-pc.0xlab", 1},
        {"rfc2217://::1:4001", nullptr, 0},
        {"rfc2217://[::1:4001", nullptr, 0},
        {"rfc2217://[1::2::3]:4001", nullptr, 0},
        {"rfc2217://[1:2:3:4:5:6:7:8:9]:4001", nullptr, 0},
        {"rfc2217://[bench-pc]:4001", nullptr, 0},
        {"rfc2217:// bench-pc:4001", nullptr, 0},
        {"telnet://bench-pc:4001", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        const auto address = platform::ReadNetworkAddress(c.Text);
        const auto name = TPortName::FromUserText(c.Text);
        // Asserted, because address and name are dereferenced below. For a refused text both must
        // be empty, and the loop then moves on.
        ASSERT_EQ(address.has_value(), c.Host != nullptr);
        ASSERT_EQ(name.has_value(), c.Host != nullptr) << "typed, it reads the same";
        if (!name)
            continue;
        EXPECT_TRUE(name->IsNetwork());
        EXPECT_FALSE(name->IsCom());
        // The host comes back without brackets and with its letter case kept, while the scheme is
        // matched in either case.
        EXPECT_EQ(address->Host, c.Host);
        EXPECT_EQ(address->TcpPort, c.Port);
        // The driver's name for it leads back to the same port.
        const auto again = platform::ReadNetworkAddress(TPortName::FromSystemName(name->SystemName()).SystemName());
        // The system name is turned into a TPortName and back before it is read, so a loss in
        // either direction shows up here.
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->Host, address->Host);
        EXPECT_EQ(again->TcpPort, address->TcpPort);
    }
}

TEST(NetworkPortName, TypedAddressIsNeverTakenForAPath) {
    EXPECT_TRUE(TPortName::FromUserText("rfc2217://127.0.0.1:4001")->IsNetwork());
    // The port is above 65535. A bad address must give no name at all, not fall through to being
    // read as a device path.
    EXPECT_FALSE(TPortName::FromUserText("rfc2217://127.0.0.1:99999").has_value());
    // The text holds a valid device path after the host, which must not be picked out of it.
    EXPECT_FALSE(TPortName::FromUserText("rfc2217://host/dev/ttyUSB0").has_value());
    EXPECT_FALSE(TPortName::FromUserText("/dev/ttyUSB0")->IsNetwork());
    EXPECT_EQ(TPortName::FromUserText("com7")->Com, 7u);
}
