#pragma once
// The client side of a serial port served over Telnet with the com port
// control option (RFC 2217, on RFC 854/855/856): pure logic, no system calls.
//
// It turns the bytes received from the server into the port's data, the
// answers the option negotiation needs and the server's replies to our
// requests, and turns the port's data and our requests into bytes to send.
// A Telnet command may arrive split over any number of reads: the parser
// keeps its place between them, so no data byte is lost or doubled.
#include <bitset>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace platform::rfc2217 {

using TBytes = std::vector<std::uint8_t>;

// Telnet bytes.
inline constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
inline constexpr std::uint8_t OPT_BINARY = 0, OPT_COM_PORT = 44;

// The com port option's commands as the client sends them; the server
// answers each with the same code plus kServerOffset.
enum TCommand : std::uint8_t {
    cpSignature = 0,
    cpSetBaudRate = 1,
    cpSetDataSize = 2,
    cpSetParity = 3,
    cpSetStopSize = 4,
    cpSetControl = 5,
    cpNotifyLineState = 6,
    cpNotifyModemState = 7,
    cpFlowSuspend = 8,
    cpFlowResume = 9,
    cpSetLineStateMask = 10,
    cpSetModemStateMask = 11,
    cpPurgeData = 12,
};
inline constexpr std::uint8_t kServerOffset = 100;

// Values of the requests.
inline constexpr std::uint8_t kParityNone = 1, kParityOdd = 2, kParityEven = 3, kParityMark = 4, kParitySpace = 5;
inline constexpr std::uint8_t kStopOne = 1, kStopTwo = 2, kStopOneAndHalf = 3;
inline constexpr std::uint8_t kFlowNone = 1, kFlowXonXoff = 2, kFlowHardware = 3;
inline constexpr std::uint8_t kDtrOn = 8, kDtrOff = 9, kRtsOn = 11, kRtsOff = 12;
inline constexpr std::uint8_t kPurgeReceived = 1, kPurgeToSend = 2, kPurgeBoth = 3;
// Modem state bits of the server's notifications.
inline constexpr std::uint8_t kModemCd = 0x80, kModemRing = 0x40, kModemDsr = 0x20, kModemCts = 0x10;

// Doubles every IAC of `data` and appends the result to `out`.
void EncodeData(const std::uint8_t* data, std::size_t size, TBytes& out);

// A request to the server: the command and its value.
TBytes Subnegotiation(std::uint8_t command, const TBytes& value);

class TClient {
public:
    enum TNegotiation : std::uint8_t {
        ngPending, // not every option answered yet
        ngReady,   // binary both ways and the com port option are on
        ngRefused, // the server refused one of them
    };
    enum TAnswer : std::uint8_t {
        anPending,  // no reply yet
        anAccepted, // the server took the value asked for (or, for a query, answered it)
        anRefused,  // the server answered with another value
    };
    using TTicket = std::uint32_t;

    // The offers that open the session: binary both ways and the com port
    // option (as the side that controls the port).
    TClient();

    // Feeds bytes received from the server; the port's data is appended to
    // `data`, answers the negotiation needs go to the output.
    void Receive(const std::uint8_t* bytes, std::size_t size, TBytes& data);

    // Everything queued to send since the last call (offers, answers,
    // requests), in order.
    TBytes TakeOutput();
    bool OutputPending() const { return !FOutput.empty(); }
    // Queues the port's data, IACs doubled.
    void SendData(const std::uint8_t* data, std::size_t size) { EncodeData(data, size, FOutput); }

    TNegotiation Negotiation() const;
    // Whether the server ever sent a Telnet command: a plain TCP port does not.
    bool SpokeTelnet() const { return FSpokeTelnet; }

    // Queues a request and returns its ticket; a value of 0 asks for the
    // current setting (any answer is accepted).
    TTicket Request(std::uint8_t command, const TBytes& value);
    TAnswer Answer(TTicket ticket) const;
    // Requests of `command` still without a reply. A reply always answers
    // the oldest of them: the server answers in order.
    std::size_t Unanswered(std::uint8_t command) const;

    // The server's last modem state notification; false before any.
    bool ModemState(std::uint8_t& state) const;
    // Drops the data received from now on until the reply to the purge
    // request just queued: the server sent it before it purged.
    void DiscardUntilPurged() { ++FDiscarding; }
    // For a server that does not answer purges: keep everything again.
    void StopDiscarding() { FDiscarding = 0; }
    bool Discarding() const { return FDiscarding > 0; }

    static TBytes BaudValue(std::uint32_t rate);

private:
    enum TState : std::uint8_t { stData, stIac, stVerb, stSb, stSbIac };
    struct TOption {
        bool Enabled = false;
        bool Asked = false; // our offer or request is waiting for its answer
        bool Refused = false;
    };
    struct TRequest {
        TTicket Ticket;
        std::uint8_t Command;
        TBytes Value;
    };
    struct TResult {
        TTicket Ticket;
        TAnswer Answer;
    };

    void Command(std::uint8_t verb, std::uint8_t option);
    void Subnegotiated();
    void Send(std::uint8_t verb, std::uint8_t option);

    TState FState = stData;
    std::uint8_t FVerb = 0;
    // Options we do not know that we refused already, theirs (WILL) and
    // ours (DO): a server that asks again gets no second answer, so no
    // amount of asking makes the output grow.
    std::bitset<256> FRefusedTheirs, FRefusedOurs;
    bool FSignatureSent = false;
    TBytes FSb;
    TBytes FOutput;
    bool FSpokeTelnet = false;
    TOption FWeBinary, FTheyBinary, FComPort;
    std::deque<TRequest> FPending;
    std::vector<TResult> FResults; // the latest answers (a bounded history)
    TTicket FNextTicket = 1;
    bool FModemKnown = false;
    std::uint8_t FModemState = 0;
    std::uint32_t FDiscarding = 0;
};

} // namespace platform::rfc2217
