// The translation of line settings to termios and back, for every frame: a
// pseudo-terminal carries only 8 data bits without parity, so the other
// frames meet the kernel only in make check-devices.
#include "serial/posix/TermiosSpeed.h"
#include "serial/posix/TermiosSettings.h"

#include <gtest/gtest.h>

using namespace platform;
using namespace platform::detail;

namespace {

// Checks the translation of line settings to termios without opening a device. The starting state
// is a cooked terminal whose modes, size, parity and read limits differ from what raw transfer
// needs, so a flag that the translation forgets to clear shows up in the result. Requests go
// through ToTermios on top of that state; the outcome is checked flag by flag and, in several
// tests, read back with FrameOf and compared with RequestedFrame. The last test alters a
// translated result the way drivers do and expects that comparison to fail.
termios Current() {
    termios t{};
    t.c_iflag = ICRNL | IXON | BRKINT;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
    t.c_cflag = CS7 | PARENB | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 5;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    return t;
}

// CMSPAR changes what PARODD means: without it PARODD selects odd parity over even, with it mark
// over space.
struct ParityFlags {
    TParityMode Mode;
    tcflag_t Flags; // of PARENB, PARODD, CMSPAR
};
constexpr ParityFlags kParities[] = {
    {TParityMode::None, 0},
    {TParityMode::Odd, PARENB | PARODD},
    {TParityMode::Even, PARENB},
    {TParityMode::Mark, PARENB | CMSPAR | PARODD},
    {TParityMode::Space, PARENB | CMSPAR},
};
// Indexed by the number of data bits less 5, so 7 bits give kSizes[2], which is CS7.
constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};

} // namespace

TEST(LineSettings, EveryFrameTranslatesAndReadsBackAsAsked) {
    for (std::uint8_t size = 5; size <= 8; ++size)
        for (const ParityFlags& parity : kParities)
            for (TStopBitsMode stop : {TStopBitsMode::One, TStopBitsMode::OneAndHalf, TStopBitsMode::Two}) {
                TDeviceControl s;
                s.BaudRate = 115200;
                s.ByteSize = size;
                s.Parity = parity.Mode;
                s.StopBits = stop;
                SCOPED_TRACE(testing::Message()
                             << int(size) << " bits, parity " << int(parity.Mode) << ", stop " << int(stop));
                termios t{};
                // Starts as the opposite of the expected answer, so the check fails if the
                // translation never writes it.
                bool arbitrary = true;
                ASSERT_TRUE(ToTermios(s, Current(), t, arbitrary));
                EXPECT_FALSE(arbitrary);
                EXPECT_EQ(t.c_cflag & CSIZE, kSizes[size - 5]);
                EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), parity.Flags);
                // Two stop bits for one and a half: never fewer than asked.
                EXPECT_EQ((t.c_cflag & CSTOPB) != 0, stop != TStopBitsMode::One);
                // The rate is passed beside the termios because its speed field does not hold a
                // rate that is set the arbitrary way.
                EXPECT_EQ(FrameOf(t, 115200), RequestedFrame(s));
            }
}

TEST(LineSettings, RawTransferWithoutFlowControlUnlessAsked) {
    TDeviceControl plain;
    termios t{};
    bool arbitrary = false;
    ASSERT_TRUE(ToTermios(plain, Current(), t, arbitrary));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON | IXOFF | BRKINT | ISTRIP | INPCK), 0u);
    // CLOCAL ignores the carrier line, CREAD enables the receiver and HUPCL drops the modem lines
    // at the last close.
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD | HUPCL), tcflag_t(CLOCAL | CREAD | HUPCL));
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    // With both at 0 a read returns at once with whatever is queued, even nothing, so waiting has
    // to be done outside the read.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);

    // High and Low give the same flags, since termios has no bit for a fixed RTS level; only
    // Handshake sets CRTSCTS.
    struct {
        TRtsMode Rts;
        bool Cts, XonOut, XonIn;
        tcflag_t Cflag, Iflag;
    } const flows[] = {
        {TRtsMode::High, false, false, false, 0, 0},           {TRtsMode::Low, false, false, false, 0, 0},
        {TRtsMode::Handshake, true, false, false, CRTSCTS, 0}, {TRtsMode::High, false, true, true, 0, IXON | IXOFF},
        {TRtsMode::High, false, true, false, 0, IXON},
    };
    for (const auto& flow : flows) {
        TDeviceControl s;
        s.Rts = flow.Rts;
        s.CtsOutputFlow = flow.Cts;
        s.XonXoffOutput = flow.XonOut;
        s.XonXoffInput = flow.XonIn;
        ASSERT_TRUE(ToTermios(s, Current(), t, arbitrary));
        EXPECT_EQ(t.c_cflag & CRTSCTS, flow.Cflag);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF), flow.Iflag);
        // 17 and 19 are the XON and XOFF characters. They are set in every row, also where
        // software flow control is off.
        EXPECT_EQ(t.c_cc[VSTART], 17);
        EXPECT_EQ(t.c_cc[VSTOP], 19);
        EXPECT_EQ(FrameOf(t, s.BaudRate), RequestedFrame(s));
    }
}

TEST(LineSettings, RatesWithoutAConstantGoTheArbitraryWay) {
    struct {
        std::uint32_t Rate;
        bool Arbitrary;
    } const rates[] = {{110, false},  {9600, false},  {38400, false}, {115200, false}, {14400, true},
                       {56000, true}, {128000, true}, {250000, true}, {256000, true}};
    for (const auto& r : rates) {
        TDeviceControl s;
        s.BaudRate = r.Rate;
        termios t{};
        bool arbitrary = !r.Arbitrary;
        ASSERT_TRUE(ToTermios(s, Current(), t, arbitrary));
        EXPECT_EQ(arbitrary, r.Arbitrary) << r.Rate;
        // The arbitrary request sets the rate afterwards; until then the old one stays.
        EXPECT_EQ(cfgetospeed(&t), r.Arbitrary ? speed_t(B9600) : StandardSpeed(r.Rate)) << r.Rate;
    }
    // A size outside 5 to 8 is refused, not moved to the nearest valid one; 4 and 9 lie just past
    // either end.
    for (std::uint8_t size : {0, 4, 9}) {
        TDeviceControl s;
        s.ByteSize = size;
        termios t{};
        bool arbitrary = false;
        EXPECT_FALSE(ToTermios(s, Current(), t, arbitrary)) << int(size);
    }
}

// What the kernel's drivers do to a request they cannot carry out, each of
// which must show as a frame other than the one asked for.
TEST(LineSettings, ReadBackShowsWhatThePortDidNotTake) {
    TDeviceControl s;
    s.BaudRate = 250000;
    s.ByteSize = 7;
    s.Parity = TParityMode::Mark;
    s.StopBits = TStopBitsMode::Two;
    s.Rts = TRtsMode::Handshake;
    s.CtsOutputFlow = true;
    termios asked{};
    bool arbitrary = false;
    ASSERT_TRUE(ToTermios(s, Current(), asked, arbitrary));
    // The unaltered result must match first; otherwise the mismatches below would prove nothing
    // about the refusals.
    ASSERT_EQ(FrameOf(asked, 250000), RequestedFrame(s));

    // Clear is applied before Set, so a size is replaced and not merged: CSIZE is cleared, then
    // CS6 put in.
    struct {
        const char* What;
        tcflag_t Clear, Set;
        std::uint32_t Rate;
    } const refusals[] = {
        {"a UART keeps its previous rate", 0, 0, 115200},
        {"a pseudo-terminal forces 8 bits", CSIZE, CS8, 250000},
        {"an adapter keeps its previous size", CSIZE, CS6, 250000},
        {"a driver without mark/space parity drops CMSPAR", CMSPAR, 0, 250000},
        {"a driver without parity drops it", PARENB | PARODD | CMSPAR, 0, 250000},
        {"a driver without handshake drops it", CRTSCTS, 0, 250000},
        {"one stop bit only", CSTOPB, 0, 250000},
    };
    for (const auto& refusal : refusals) {
        termios applied = asked;
        // Mark parity without CMSPAR leaves PARENB and PARODD, which is odd parity, so even this
        // one lost bit has to change the frame.
        applied.c_cflag = (applied.c_cflag & ~refusal.Clear) | refusal.Set;
        EXPECT_NE(FrameOf(applied, refusal.Rate), RequestedFrame(s)) << refusal.What;
    }
    // The text gives the rate, then data bits, parity letter and stop bits run together (7, M for
    // mark, 2), then the handshake.
    EXPECT_EQ(FrameText(RequestedFrame(s)), "250000 7M2 RTS/CTS");
}
