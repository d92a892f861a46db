// The unit exchanges against a scripted unit, without an event loop.
#include "FakeUnit.h"
#include "SlowClock.h"
#include "tests/serial/WaitQueued.h"
#include "unit/ReplyText.h"
#include "unit/UnitExchange.h"
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

using namespace std::chrono_literals;
using rig::FakeUnit;
using rig::Reply;
using rig::Script;

namespace {

// Runs CommandUnit and QueryUnit over a real TSerialPortDriver connected to a scripted unit, and
// checks both the outcome and the bytes that reached the unit. The fixture connects the driver to
// the unit's path before each test; a test then scripts a reply, runs an exchange and looks at the
// reply, the log or the elapsed ticks. The helpers copy the command into one shared line buffer,
// which the exchange itself completes with the CR. The last tests stand apart from the fixture:
// one follows a reply that arrives while the port is closed, the other checks how reply bytes are
// turned into visible text.
class Exchange : public ::testing::Test {
protected:
    // Port name and speed are set before Connect. A failed ASSERT here keeps the test body from
    // running against a closed port.
    void SetUp() override {
        driver.SetPortName(unit.Path());
        driver.SetBaudRate(br115200);
        ASSERT_TRUE(driver.Connect());
    }
    // The reply buffer needs n + 1 bytes, since a successful query ends the text with a NUL: n = 3
    // goes with char[4].
    bool Query(const char* command, char* reply, int n, unsigned timeoutMs) {
        std::strcpy(line, command);
        return QueryUnit(&driver, line, reply, n, timeoutMs);
    }
    // The strcpy is unchecked: with the CR and the NUL, a command may have at most 6 characters to
    // fit the 8 bytes of the line buffer.
    bool Command(const char* command, const char* expected, unsigned timeoutMs = 50) {
        std::strcpy(line, command);
        return CommandUnit(&driver, line, expected, timeoutMs);
    }
    rig::SlowClock clock; // the limits hold however busy the machine is
    FakeUnit unit;
    // Declared after the unit, so it is destroyed before it and the far end outlives the driver.
    TSerialPortDriver driver{nullptr};
    char line[8] = {};
};

} // namespace

// For "OK" the exchange takes three bytes: two to compare and one of any value as the line end.
// "OKX\r" therefore passes with 'X' in the end's place, "O\r" fails because a third byte never
// comes, and "O\0\r" has its three bytes but fails on the second.
TEST_F(Exchange, AcknowledgementsAreComparedByLengthAndBytes) {
    struct Case {
        const char* name;
        Script reply;
        bool ok;
    } cases[] = {
        {"exact", Reply("OK\r"), true},
        {"any line end, NUL included", Reply(std::string("OK\0", 3)), true},
        {"longer: first characters count", Reply("OKX\r"), true},
        {"lower case", Reply("ok\r"), false},
        {"short", Reply("O\r"), false},
        {"NUL inside", Reply(std::string("O\0\r", 3)), false},
        {"silent", rig::Silent(), false},
        {"bytes above 0x7f", Reply("\xff\xfe\r"), false},
        {"split in time", Reply("O").Then(20, "K\r"), true},
    };
    for (auto& c : cases) {
        // The same command gets a new reply for each case, so the cases differ in nothing but the
        // unit's answer.
        unit.On("?", c.reply);
        EXPECT_EQ(Command("?", "OK"), c.ok) << c.name;
    }
    EXPECT_STREQ(line, "?\r") << "the buffer holds the command line afterwards";
}

TEST_F(Exchange, SurplusStaysQueuedUntilTheNextPurge) {
    unit.On("?", Reply("OKX\r"));
    ASSERT_TRUE(Command("?", "OK"));
    // The exchange returns after three of the four bytes, when the last may still be on its way,
    // so the count is read after a wait.
    ASSERT_TRUE(WaitQueued(driver, 1));
    EXPECT_EQ(driver.CountRX(), 1u) << "the CR after the 'X' line end";
    unit.On("U?", Reply("QM5\r"));
    char reply[4];
    ASSERT_TRUE(Query("U?", reply, 3, 50)) << "the purge dropped the leftover";
    EXPECT_STREQ(reply, "QM5");
}

TEST_F(Exchange, QueriesReturnAnyTextOfTheRightLength) {
    char reply[8];
    unit.On("U?", Reply("XYZ\r"));
    ASSERT_TRUE(Query("U?", reply, 3, 50));
    EXPECT_STREQ(reply, "XYZ");
    // Eight bytes for a reply of 7: seven of text and the line end, here an LF. The literal is
    // split after \0 because "\02345" would read the digits 2 and 3 into the octal escape.
    unit.On("M", Reply(std::string("+1\0"
                                   "2345\n",
                                   8)));
    ASSERT_TRUE(Query("M", reply, 7, 50));
    EXPECT_STREQ(reply, "+1") << "shown only up to the NUL";
    unit.On("M", Reply("+1.234\r"));
    // "+1.234\r" has 7 bytes in all, and the query needs 7 + 1.
    EXPECT_FALSE(Query("M", reply, 7, 50)) << "one byte short";
}

// The reply needs 2 + 1 bytes and the last two come 75 ms after the command, so a 50 ms limit runs
// out first and one of 100 ms leaves 25 ms to spare.
TEST_F(Exchange, AReplyCompleted75msAfterTheCommandNeedsTheLongTimeout) {
    char reply[4];
    unit.On("F?", Reply("F").Then(75, "5\r"));
    EXPECT_FALSE(Query("F?", reply, 2, 50));
    EXPECT_TRUE(Query("F?", reply, 2, 100)) << "the late rest of the first reply was purged";
    EXPECT_STREQ(reply, "F5");
    // The driver still holds the limit of the last exchange, not that of the first.
    EXPECT_EQ(driver.InputTimeout, 100u);
}

TEST_F(Exchange, StaleBytesArePurgedBeforeSending) {
    unit.Send("garbage\r");
    // All 8 bytes must be queued before the command is sent; any that came after the purge would
    // be taken as the start of the reply.
    ASSERT_TRUE(WaitQueued(driver, 8));
    unit.On("PS", Reply("OK\r"));
    EXPECT_TRUE(Command("PS", "OK"));
    EXPECT_EQ(unit.Raw(), "PS\r") << "exactly the command line, nothing else";
}

TEST_F(Exchange, ClosedPortOrNoDriverFailAtOnce) {
    char reply[8];
    driver.Disconnect();
    std::uint32_t start = platform::GetTickCount();
    EXPECT_FALSE(Query("M", reply, 7, 1000));
    EXPECT_FALSE(Command("?", "OK", 1000));
    // The helpers pass the fixture's driver, so the calls without a driver fill the line buffer
    // themselves.
    std::strcpy(line, "?");
    EXPECT_FALSE(CommandUnit(nullptr, line, "OK", 1000));
    std::strcpy(line, "M");
    EXPECT_FALSE(QueryUnit(nullptr, line, reply, 7, 1000));
    // Four calls with a limit of 1000 ms each end within 500 ms together, so none of them waited
    // for its timeout.
    EXPECT_LT(platform::TicksSince(start), 500u);
}

TEST_F(Exchange, HangUpFailsTheExchangeWithinItsTimeout) {
    unit.OnNext("M", rig::HangUp(5));
    char reply[8];
    std::uint32_t start = platform::GetTickCount();
    EXPECT_FALSE(Query("M", reply, 7, 50));
    // The second query meets a line that has already hung up and must fail as well.
    EXPECT_FALSE(Query("M", reply, 7, 50));
    EXPECT_LT(platform::TicksSince(start), 1000u);
}

// A command of the set goes out as its whole text and CR, however long, and
// a query's reply comes back whole, a NUL inside too.
TEST_F(Exchange, CommandsOfTheSetGoOutWholeWhateverTheirLength) {
    // These overloads take the command as a record and build the line themselves, so the length is
    // not bound by the fixture's 8 bytes: "PEAKHOLDRESET" alone has 13 characters. An argument
    // follows the text, as the one-character code for 10 does in "FA".
    struct Case {
        TUnitCommand command;
        std::string argument, line;
    } cases[] = {
        {UnitCommand(ucPresence), "", "?"},
        {UnitCommand(ucSetFrequency), std::string(1, FrequencyCode(10)), "FA"},
        {{ucZeroShiftOn, "ZSX", 2, "OK", 50}, "", "ZSX"},
        {{ucPeakHoldReset, "PEAKHOLDRESET", 3, "ACK", 50}, "", "PEAKHOLDRESET"},
    };
    for (const Case& c : cases) {
        // The log gathers everything received, so it is emptied to leave this case's line alone in
        // it.
        unit.ClearLog();
        unit.On(c.line, Reply(std::string(c.command.Acknowledgement) + "\r"));
        EXPECT_TRUE(CommandUnit(&driver, c.command, c.argument)) << c.line;
        EXPECT_EQ(unit.Raw(), c.line + "\r");
    }

    const TUnitCommand longQuery{ucVersion, "VERSION?", 5, nullptr, 50};
    unit.ClearLog();
    // Five bytes of reply and the CR make 6. Unsplit, "\045" would be a single octal escape.
    unit.On("VERSION?", Reply(std::string("12\0"
                                          "45\r",
                                          6)));
    // Filled beforehand, so that a query that returns true without storing its reply is noticed.
    std::string reply = "stale";
    ASSERT_TRUE(QueryUnit(&driver, longQuery, reply));
    EXPECT_EQ(unit.Raw(), "VERSION?\r");
    EXPECT_EQ(reply, std::string("12\0"
                                 "45",
                                 5));

    unit.ClearLog();
    EXPECT_FALSE(CommandUnit(&driver, UnitCommand(ucValue))) << "a query has no acknowledgement to compare";
    EXPECT_EQ(unit.Raw(), "") << "and nothing is sent for it";
}

// A unit on a pseudo-terminal left with a new terminal's settings (echo on,
// as socat and simple simulators leave it) answers a check after the
// program gave up and closed the port. Its late reply must not be echoed
// back to it: the next check's "?" would arrive behind the echo's line feed
// and go unanswered.
TEST(ExchangeAfterClose, ALateReplyIsNotEchoedBackToTheUnit) {
    rig::SlowClock clock;
    FakeUnit unit(FakeUnit::Line::AsMade);
    unit.BehaveAsQm5();
    // Applies to the next "?" alone; later ones get the unit's normal answer.
    unit.OnNext("?", rig::Silent());
    TSerialPortDriver driver{nullptr};
    driver.SetPortName(unit.Path());
    driver.SetBaudRate(br115200);
    ASSERT_TRUE(driver.Connect());
    EXPECT_FALSE(CommandUnit(&driver, UnitCommand(ucPresence))) << "the first check fails";
    driver.Disconnect();

    // The first "?" must be in the log before the log is cleared. If it arrived afterwards, the
    // exact comparison at the end would find one line too many.
    ASSERT_TRUE(unit.WaitForCommand("?"));
    unit.ClearLog();
    unit.Send("OK\r"); // the reply, late
    // The three bytes of "OK\r" have to reach the port while it is closed, since that is the
    // moment an echo would occur.
    ASSERT_TRUE(unit.WaitForPortInput(3)) << "the late reply reached the closed port";
    ASSERT_TRUE(driver.Connect());
    std::string identity;
    EXPECT_TRUE(CommandUnit(&driver, UnitCommand(ucPresence)) && QueryUnit(&driver, UnitCommand(ucIdentity), identity))
        << "the next check succeeds; the unit got " << unit.Raw();
    EXPECT_EQ(unit.Raw(), "?\rU?\r") << "nothing came back to the unit";
}

// The expected characters follow from the byte. A control code b shows as U+2400 + b, so CR (0x0D)
// gives U+240D, and 0x7F gives U+2421. 0x80 to 0xA0, and 0xAD, move up by 0x80, so 0x9F gives
// U+011F. Other high bytes keep their own number, as 0xE9 does. A NUL ends the text.
TEST(ReplyText, EveryByteShowsAsOneVisibleCharacterOfItsOwn) {
    struct Case {
        std::string bytes, shown;
    } cases[] = {
        {"+0.1234", "+0.1234"},
        {"QM5", "QM5"},
        {"A\rB\n", "A\u240DB\u240A"},
        {"\x1b\x7f", "\u241B\u2421"},
        {"\xe9\xff\xa1", "\u00E9\u00FF\u00A1"},
        {"\x80\x9f\xa0\xad", "\u0100\u011F\u0120\u012D"},
        {"\x82\xa0", "\u0102\u0120"}, // a Shift-JIS pair stays two characters
        {std::string("12\0"
                     "34",
                     5),
         "12"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReplyText(c.bytes.c_str()), c.shown) << c.bytes;

    // All 255 non-NUL bytes give 255 distinct characters.
    std::string all;
    // Starts at 1 because the text is passed as a C string, which a NUL would cut short.
    for (int b = 1; b < 256; ++b)
        all += char(b);
    std::u32string decoded;
    std::string text = ReplyText(all.c_str());
    for (size_t i = 0; i < text.size();) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        // Decodes UTF-8 of up to three bytes, enough for code points up to U+FFFF. For E2 90 8D
        // the lead gives 2, then (2 << 6) | 0x10 = 0x90, and (0x90 << 6) | 0x0D = 0x240D.
        int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : 3;
        char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : lead & 0x0F;
        for (int k = 1; k < length; ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        decoded += c;
        i += size_t(length);
    }
    ASSERT_EQ(decoded.size(), 255u);
    std::sort(decoded.begin(), decoded.end());
    // After sorting, equal characters would be neighbours, so finding no equal pair proves that
    // all are distinct.
    EXPECT_EQ(std::adjacent_find(decoded.begin(), decoded.end()), decoded.end());
}
