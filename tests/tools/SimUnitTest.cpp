// The simulator's unit (signal, command set, line assembly) on a fake clock.
#include "qm5sim/SimUnit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

using namespace qm5sim;
using namespace std::chrono_literals;

namespace {

// The caller passes the time with every command, so no test sleeps. An empty optional comes back
// as "(none)", so a silent unit shows up as a readable mismatch instead of an access to a missing
// value.
std::string Ask(Unit& unit, std::string_view command, Elapsed at) {
    auto reply = unit.Handle(command, at);
    return reply ? *reply : "(none)";
}

// Takes the seven characters of a value and leaves the carriage return: "+12.345\r" gives 12.345.
// On "(none)" std::stod throws, which fails the test.
double Number(const std::string& reply) {
    return std::stod(reply.substr(0, 7));
}

// regex_match must cover the whole reply, so a missing "\r" or anything after it is refused too.
bool IsValue(const std::string& reply) {
    static const std::regex format(R"([+-]\d\d\.\d\d\d\r)");
    return std::regex_match(reply, format);
}

} // namespace

TEST(SimFormat, SevenCharactersSignTwoDigitsThreeDecimals) {
    EXPECT_EQ(FormatValue(12.345), "+12.345");
    EXPECT_EQ(FormatValue(-0.08), "-00.080");
    EXPECT_EQ(FormatValue(0.0), "+00.000");
    EXPECT_EQ(FormatValue(-0.0004), "+00.000"); // no "-00.000"
    EXPECT_EQ(FormatValue(7.0005), "+07.001");
    EXPECT_EQ(FormatValue(99.9996), "+99.999"); // clamped, not "+100.000"
    EXPECT_EQ(FormatValue(1e12), "+99.999");
    EXPECT_EQ(FormatValue(-1e12), "-99.999");
    EXPECT_EQ(FormatValue(std::numeric_limits<double>::infinity()), "+99.999");
    // NaN compares false with both limits, so clamping alone would not catch it; it has to print
    // as zero.
    EXPECT_EQ(FormatValue(std::nan("")), "+00.000");
    // The sweep runs past both limits, so the width is checked on clamped values as well. Number()
    // relies on these seven characters.
    for (double v = -150; v <= 150; v += 0.37)
        EXPECT_EQ(FormatValue(v).size(), 7u) << v;
}

TEST(SimFormat, EscapeShowsControlBytes) {
    EXPECT_EQ(Escape(std::string("M\r\n\x01\"\\", 6)), R"("M\r\n\x01\"\\")");
    // Built with a count, since a plain "\0" literal would give an empty string.
    EXPECT_EQ(Escape(std::string(1, '\0')), R"("\x00")");
}

TEST(SimUnit, AnswersTheFixedReplies) {
    Unit unit({.Identity = "QM5", .VersionText = "ABCD", .FrequencyCode = '5', .Seed = 1});
    EXPECT_EQ(Ask(unit, "?", 0s), "OK\r");
    EXPECT_EQ(Ask(unit, "U?", 0s), "QM5\r");
    EXPECT_EQ(Ask(unit, "V?", 0s), "ABCD\r");
    EXPECT_EQ(Ask(unit, "F?", 0s), "F5\r");
    for (const char* command : {"ZS", "ZR", "PS", "PH", "PR"})
        EXPECT_EQ(Ask(unit, command, 1s), "OK\r") << command;
}

TEST(SimUnit, SetsAndReportsTheFrequencyCode) {
    Unit unit;
    // Each code pairs with the rate at the same index, so '5' is 100 Hz and 'A' 1200 Hz. The loop
    // ends with 'A' set, which the refusals below expect to find unchanged.
    const std::string codes = "0123456789A";
    const unsigned hz[] = {5, 10, 20, 50, 60, 100, 200, 400, 800, 960, 1200};
    for (std::size_t i = 0; i < codes.size(); ++i) {
        EXPECT_EQ(FrequencyHz(codes[i]), hz[i]);
        EXPECT_EQ(Ask(unit, std::string("F") + codes[i], 1s), "OK\r");
        EXPECT_EQ(Ask(unit, "F?", 1s), std::string("F") + codes[i] + "\r");
    }
    // '/' and ':' are the ASCII neighbours of '0' and '9', and 'B' follows 'A', so these probe the
    // edges of the accepted ranges; 'a' shows that case matters.
    for (const char* bad : {"Fa", "FB", "F:", "F/", "F "}) {
        EXPECT_EQ(Ask(unit, bad, 1s), "NG\r") << bad;
        EXPECT_EQ(Ask(unit, "F?", 1s), "FA\r") << "kept after " << bad;
    }
}

TEST(SimUnit, StaysSilentOnAnythingElse) {
    Unit unit;
    // A lone "F" gets no reply at all, unlike "Fa", where a code is present but wrong and the
    // answer is NG.
    for (const char* line : {"", "m", "u?", "F", "P", "Z", "MM", "PX", "XYZ", "OK", "??"})
        EXPECT_FALSE(unit.Handle(line, 1s).has_value()) << '"' << line << '"';
}

TEST(SimUnit, ValueVariesSlowlyAndIsDeterministic) {
    Unit a({.Seed = 7}), b({.Seed = 7});
    // Start values outside the printable range, so the first reading replaces both.
    double low = 1e9, high = -1e9;
    for (Elapsed t = 0ms; t < 60s; t += 200ms) {
        std::string reply = Ask(a, "M", t);
        ASSERT_TRUE(IsValue(reply)) << reply;
        EXPECT_EQ(reply, Ask(b, "M", t));
        double v = Number(reply);
        low = std::min(low, v), high = std::max(high, v);
    }
    EXPECT_GT(low, 5.0);
    EXPECT_LT(high, 20.0);
    EXPECT_GT(high - low, 1.0); // it does move
    // Between two polls it moves a little, not a lot.
    EXPECT_LT(std::abs(Number(Ask(a, "M", 30s)) - Number(Ask(a, "M", 30200ms))), 0.5);
}

TEST(SimUnit, ASampleHoldsUntilTheNextAtTheSetFrequency) {
    Unit unit;
    ASSERT_EQ(Ask(unit, "F0", 0s), "OK\r"); // 5 Hz: a sample every 200 ms
    // 10010 ms and 10190 ms both fall in sample 50 (10000 to 10200 ms); 10210 ms is already in
    // sample 51.
    EXPECT_EQ(Ask(unit, "M", 10010ms), Ask(unit, "M", 10190ms));
    EXPECT_NE(Ask(unit, "M", 10190ms), Ask(unit, "M", 10210ms));
}

TEST(SimUnit, PeakHoldFollowsEverySampleAndKeepsThePeaksWhenStopped) {
    Unit unit({.Seed = 3});
    // Same seed as the unit, so the test can compute the expected peaks from the samples
    // themselves.
    Signal signal(3);
    // Must match the code the unit starts with, as no F command is sent. At 100 Hz a poll every
    // 200 ms sees one sample in twenty.
    const unsigned hz = FrequencyHz('5');
    const Elapsed start = 2s;
    ASSERT_EQ(Ask(unit, "PS", start), "OK\r");
    double lowest = 1e9, highest = -1e9;
    for (auto t = start; t <= start + 20s; t += 200ms) {
        double m = Number(Ask(unit, "M", t));
        EXPECT_LE(m, Number(Ask(unit, "PP", t))) << "at " << t.count();
        EXPECT_GE(m, Number(Ask(unit, "PM", t))) << "at " << t.count();
    }
    // Both ends count: the sample current at PS and the one current at the last poll.
    for (auto k = Signal::SampleAt(start, hz); k <= Signal::SampleAt(start + 20s, hz); ++k)
        lowest = std::min(lowest, signal.Sample(k, hz)), highest = std::max(highest, signal.Sample(k, hz));
    const std::string pp = Ask(unit, "PP", start + 20s), pm = Ask(unit, "PM", start + 20s);
    EXPECT_EQ(pp, FormatValue(highest) + "\r"); // the samples between the polls count too
    EXPECT_EQ(pm, FormatValue(lowest) + "\r");
    EXPECT_GT(Number(pp) - Number(pm), 1.0);

    ASSERT_EQ(Ask(unit, "PH", start + 20s), "OK\r");
    EXPECT_EQ(Ask(unit, "PP", start + 60s), pp);
    EXPECT_EQ(Ask(unit, "PM", start + 60s), pm);
    EXPECT_FALSE(unit.PeakHold());

    // After PR both peaks read as the value of that moment, so all three replies at 61 s after the
    // start must agree.
    ASSERT_EQ(Ask(unit, "PR", start + 61s), "OK\r");
    const std::string m = Ask(unit, "M", start + 61s);
    EXPECT_EQ(Ask(unit, "PP", start + 61s), m);
    EXPECT_EQ(Ask(unit, "PM", start + 61s), m);
}

TEST(SimUnit, PeakHoldStartsAtTheCurrentValue) {
    Unit unit;
    ASSERT_EQ(Ask(unit, "PS", 30s), "OK\r");
    // With a single sample taken, maximum and minimum are both that sample; a peak that began at
    // zero would differ from M.
    const std::string m = Ask(unit, "M", 30s);
    EXPECT_EQ(Ask(unit, "PP", 30s), m);
    EXPECT_EQ(Ask(unit, "PM", 30s), m);
}

TEST(SimUnit, PeakHoldOverALongGapStaysCheap) {
    Unit unit;
    ASSERT_EQ(Ask(unit, "FA", 0s), "OK\r"); // 1200 Hz
    // From here to the query at 24 h there are 86400 * 1200 = 103,680,000 samples.
    ASSERT_EQ(Ask(unit, "PS", 0s), "OK\r");
    // A day of samples, looked at in bounded steps.
    EXPECT_TRUE(IsValue(Ask(unit, "PP", 24h)));
    EXPECT_GE(Number(Ask(unit, "PP", 24h)), Number(Ask(unit, "M", 24h)));
}

TEST(SimUnit, ZeroShiftMakesValuesRelativeUntilReleased) {
    // The twin with the same seed is never shifted and serves as the reference.
    Unit shifted({.Seed = 9}), plain({.Seed = 9});
    ASSERT_EQ(Ask(shifted, "ZS", 10s), "OK\r");
    EXPECT_TRUE(shifted.ZeroShift());
    EXPECT_EQ(Ask(shifted, "M", 10s), "+00.000\r");
    const double zero = Number(Ask(plain, "M", 10s));
    for (Elapsed t = 10s; t < 40s; t += 3s) {
        double expected = Number(Ask(plain, "M", t)) - zero;
        // Three printed values enter the comparison, each rounded by up to 0.0005, so they can
        // disagree by 0.0015 without any error in the shift.
        EXPECT_NEAR(Number(Ask(shifted, "M", t)), expected, 0.0016) << "at " << t.count();
    }
    ASSERT_EQ(Ask(shifted, "ZR", 40s), "OK\r");
    EXPECT_EQ(Ask(shifted, "M", 41s), Ask(plain, "M", 41s));
}

TEST(SimUnit, ZeroShiftAppliesToThePeaksToo) {
    Unit unit;
    ASSERT_EQ(Ask(unit, "PS", 5s), "OK\r");
    // The shift comes a second after the peaks began. If they stayed unshifted, M would drop to
    // about 0 while PM kept its old level, and M >= PM would fail.
    ASSERT_EQ(Ask(unit, "ZS", 6s), "OK\r");
    for (Elapsed t = 6s; t < 16s; t += 200ms) {
        double m = Number(Ask(unit, "M", t));
        EXPECT_LE(m, Number(Ask(unit, "PP", t)));
        EXPECT_GE(m, Number(Ask(unit, "PM", t)));
    }
}

TEST(SimLines, AssemblesLinesAcrossReadsIgnoringLineFeeds) {
    LineReader reader;
    std::vector<std::string> lines;
    auto feed = [&](std::string_view bytes) {
        for (char c : bytes)
            if (auto line = reader.Take(c))
                lines.push_back(line->Text);
    };
    feed("P");
    EXPECT_TRUE(reader.Partial());
    feed("P\r\nM");
    feed("\n\r?\r");
    // The first "\r" ends "PP" begun in the earlier feed, the line feeds around "M" vanish, and no
    // text keeps its "\r".
    EXPECT_EQ(lines, (std::vector<std::string>{"PP", "M", "?"}));
    EXPECT_FALSE(reader.Partial());
}

TEST(SimLines, KeepsOnlyTheStartOfALongLine) {
    LineReader reader;
    std::optional<LineReader::Line> line;
    // Each Take overwrites the result, so what remains is the answer to the final "\r".
    for (char c : std::string(1000, 'x') + "\r")
        line = reader.Take(c);
    ASSERT_TRUE(line);
    // Length counts the dropped characters too, but not the "\r".
    EXPECT_EQ(line->Length, 1000u);
    EXPECT_EQ(line->Text.size(), LineReader::MaxKept);
}

TEST(SimLines, ResetForgetsAPartialLine) {
    LineReader reader;
    reader.Take('P');
    // Without the reset the line would come out as "PM", which is a valid command for the unit.
    reader.Reset();
    reader.Take('M');
    auto line = reader.Take('\r');
    ASSERT_TRUE(line);
    EXPECT_EQ(line->Text, "M");
}
