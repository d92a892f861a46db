/*
 * Parses the server's byte stream one byte at a time and builds the bytes to send back. Receive
 * takes each byte through a state machine: plain bytes become port data, verbs go to Command, and
 * finished subnegotiations go to Subnegotiated. Command, Subnegotiated, Request and the
 * constructor all append to the one output buffer, which TakeOutput empties. Requests wait in a
 * queue until a reply with the matching code moves the oldest of them to the results, where Answer
 * finds it by ticket.
 */
#include "serial/rfc2217/Rfc2217Protocol.h"

#include <algorithm>

namespace platform::rfc2217 {
namespace {

// What the program calls itself when a server asks.
constexpr const char* kSignature = "QM5 Demo";
// Answers kept for Answer(); older ones have long been looked at.
constexpr std::size_t kResultsKept = 64;
// Requests a server never answers (some never answer modem-line control)
// would pile up; the oldest are given up.
constexpr std::size_t kPendingKept = 256;
// Counts the option and command bytes too, so 254 bytes of value fit. Later bytes are dropped, but
// the parser still follows the subnegotiation to its end, so one that never ends cannot grow the
// buffer.
constexpr std::size_t kSbLimit = 256;

// An empty value counts as a query too, since all_of holds for an empty range.
bool IsQuery(const TBytes& value) {
    return std::all_of(value.begin(), value.end(), [](std::uint8_t b) { return b == 0; });
}

} // namespace

void EncodeData(const std::uint8_t* data, std::size_t size, TBytes& out) {
    out.reserve(out.size() + size);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(data[i]);
        if (data[i] == IAC)
            out.push_back(IAC);
    }
}

// Only the value has its IACs doubled. Command 2 with the value 8 becomes 255 250 44 2 8 255 240.
TBytes Subnegotiation(std::uint8_t command, const TBytes& value) {
    TBytes out{IAC, SB, OPT_COM_PORT, command};
    EncodeData(value.data(), value.size(), out);
    out.push_back(IAC);
    out.push_back(SE);
    return out;
}

// Most significant byte first: 9600 is 0x2580 and gives 0, 0, 37, 128.
TBytes TClient::BaudValue(std::uint32_t rate) {
    return {std::uint8_t(rate >> 24), std::uint8_t(rate >> 16), std::uint8_t(rate >> 8), std::uint8_t(rate)};
}

TClient::TClient() {
    // Marked as asked before any reply can come, so that Command takes the server's DO or WILL as
    // the answer to our offer and sends nothing back.
    FWeBinary.Asked = FTheyBinary.Asked = FComPort.Asked = true;
    Send(WILL, OPT_BINARY);
    Send(DO, OPT_BINARY);
    Send(WILL, OPT_COM_PORT);
}

void TClient::Send(std::uint8_t verb, std::uint8_t option) {
    FOutput.insert(FOutput.end(), {IAC, verb, option});
}

TBytes TClient::TakeOutput() {
    TBytes out;
    out.swap(FOutput);
    return out;
}

TClient::TNegotiation TClient::Negotiation() const {
    // One refusal decides the result even while other options are still unanswered. An option the
    // server switches off after it was on is not marked refused, so it counts as pending again.
    for (const TOption* option : {&FWeBinary, &FTheyBinary, &FComPort})
        if (option->Refused && !option->Enabled)
            return ngRefused;
    for (const TOption* option : {&FWeBinary, &FTheyBinary, &FComPort})
        if (!option->Enabled)
            return ngPending;
    return ngReady;
}

void TClient::Receive(const std::uint8_t* bytes, std::size_t size, TBytes& data) {
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = bytes[i];
        switch (FState) {
        case stData:
            if (b == IAC)
                FState = stIac;
            else if (FDiscarding == 0)
                data.push_back(b);
            break;
        case stIac:
            FSpokeTelnet = true;
            if (b == IAC) {
                if (FDiscarding == 0)
                    data.push_back(IAC);
                FState = stData;
            } else if (b == WILL || b == WONT || b == DO || b == DONT) {
                FVerb = b;
                FState = stVerb;
            } else if (b == SB) {
                FSb.clear();
                FState = stSb;
            } else {
                FState = stData; // NOP, GA and the like mean nothing to a serial port
            }
            break;
        case stVerb:
            Command(FVerb, b);
            FState = stData;
            break;
        // IAC is held back here because only the next byte tells whether it is a doubled value
        // byte or the end.
        case stSb:
            if (b == IAC)
                FState = stSbIac;
            else if (FSb.size() < kSbLimit)
                FSb.push_back(b);
            break;
        case stSbIac:
            if (b == IAC) {
                if (FSb.size() < kSbLimit)
                    FSb.push_back(IAC);
                FState = stSb;
            } else {
                // IAC SE ends it; any other command ends a malformed one too.
                Subnegotiated();
                FState = stData;
            }
            break;
        }
    }
}

void TClient::Command(std::uint8_t verb, std::uint8_t option) {
    // Which of our options the command is about: the server's side of a
    // WILL/WONT, our side of a DO/DONT.
    const bool theirs = verb == WILL || verb == WONT;
    TOption* known = theirs ? (option == OPT_BINARY ? &FTheyBinary : nullptr)
                            : (option == OPT_BINARY     ? &FWeBinary
                               : option == OPT_COM_PORT ? &FComPort
                                                        : nullptr);
    const bool enable = verb == WILL || verb == DO;
    if (!known) {
        // Options we do not know are refused, once each: they never change
        // state, so asking again needs no answer. A refusal of them needs
        // none either.
        std::bitset<256>& refused = theirs ? FRefusedTheirs : FRefusedOurs;
        if (enable && !refused[option]) {
            refused[option] = true;
            Send(theirs ? DONT : WONT, option);
        }
        return;
    }
    if (enable) {
        // Answers only a change the server started itself. Replying to an answer, or to a repeat
        // of what is already on, could set both sides replying to each other without end.
        if (!known->Enabled && !known->Asked)
            Send(theirs ? DO : WILL, option);
        known->Enabled = true;
        known->Asked = false;
        known->Refused = false;
        return;
    }
    // A refusal of our own offer needs no reply; switching off an option that was on is confirmed
    // once, because Enabled is false afterwards.
    if (known->Asked) {
        known->Refused = true;
        known->Asked = false;
    } else if (known->Enabled) {
        Send(theirs ? DONT : WONT, option);
    }
    known->Enabled = false;
}

void TClient::Subnegotiated() {
    if (FSb.size() < 2 || FSb[0] != OPT_COM_PORT)
        return;
    const std::uint8_t code = FSb[1];
    const TBytes value(FSb.begin() + 2, FSb.end());
    if (code == kServerOffset + cpSignature) {
        // Told once: a server that keeps asking gets no more.
        if (value.empty() && !FSignatureSent) {
            FSignatureSent = true;
            const std::string text = kSignature;
            const TBytes reply = Subnegotiation(cpSignature, TBytes(text.begin(), text.end()));
            FOutput.insert(FOutput.end(), reply.begin(), reply.end());
        }
        return;
    }
    // Handled before the search through the waiting requests, so a notification never counts as a
    // reply. Only its first byte is kept, and an empty one leaves the last known state alone.
    if (code == kServerOffset + cpNotifyModemState) {
        if (!value.empty()) {
            FModemKnown = true;
            FModemState = value[0];
        }
        return;
    }
    if (code < kServerOffset + cpSetBaudRate || code > kServerOffset + cpPurgeData)
        return;
    const std::uint8_t command = std::uint8_t(code - kServerOffset);
    // The search runs from the front, where the oldest request is, so two baud rate requests in a
    // row get their replies in the order they were sent.
    auto request =
        std::find_if(FPending.begin(), FPending.end(), [command](const TRequest& r) { return r.Command == command; });
    if (request == FPending.end())
        return; // a notification of its own (line state, flow) or a reply nobody asked for
    // A purge of the send side alone discards no input, so its reply must not end the discarding
    // for another purge. The test for a count above zero keeps a late reply from wrapping it after
    // StopDiscarding. Receive checks the count for every byte, so data behind this reply in the
    // same buffer is kept.
    if (command == cpPurgeData && FDiscarding > 0 && request->Value.size() == 1 && request->Value[0] != kPurgeToSend)
        --FDiscarding;
    // Compares with the value as requested, since the parser has already undone the IAC doubling.
    // A request for 9600 answered with 0, 0, 37, 128 is accepted; an answer of 4800 is refused.
    const TAnswer answer = IsQuery(request->Value) || request->Value == value ? anAccepted : anRefused;
    FResults.push_back({request->Ticket, answer});
    if (FResults.size() > kResultsKept)
        FResults.erase(FResults.begin());
    FPending.erase(request);
}

TClient::TTicket TClient::Request(std::uint8_t command, const TBytes& value) {
    const TBytes bytes = Subnegotiation(command, value);
    FOutput.insert(FOutput.end(), bytes.begin(), bytes.end());
    const TTicket ticket = FNextTicket++;
    FPending.push_back({ticket, command, value});
    // The ticket of a request given up here gets no result, so Answer goes on reporting it as
    // pending.
    if (FPending.size() > kPendingKept)
        FPending.pop_front();
    return ticket;
}

TClient::TAnswer TClient::Answer(TTicket ticket) const {
    for (const TResult& result : FResults)
        if (result.Ticket == ticket)
            return result.Answer;
    // Also the result for a ticket whose answer has been pushed out by newer ones, so a caller has
    // to look before kResultsKept more replies arrive.
    return anPending;
}

std::size_t TClient::Unanswered(std::uint8_t command) const {
    return std::size_t(
        std::count_if(FPending.begin(), FPending.end(), [command](const TRequest& r) { return r.Command == command; }));
}

bool TClient::ModemState(std::uint8_t& state) const {
    // Written even when the function returns false; it is then 0, the initial value.
    state = FModemState;
    return FModemKnown;
}

} // namespace platform::rfc2217
