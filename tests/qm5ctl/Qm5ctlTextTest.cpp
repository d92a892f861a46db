// What qm5ctl makes of the unit's bytes and of its command line.
#include <gtest/gtest.h>

#include "ports/PortName.h"
#include "qm5ctl/Options.h"
#include "qm5ctl/ReplyFormat.h"

#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace qm5ctl;

// Whatever a faulty unit sends must land in one CSV field, be readable on a
// terminal, and come back byte for byte.
TEST(Qm5ctlText, HostileRepliesStayInTheirFieldAndReadBack) {
    // Bytes go through two steps, and Field is what both together must give. Escaping comes first:
    // control bytes and bytes outside ASCII become \xNN and a backslash is doubled. CSV quoting
    // then wraps text that holds a comma, a quote or an outer space, and doubles its quotes. So
    // a\b,c"d is escaped to a\\b,c"d and ends as "a\\b,c""d".
    struct Case {
        std::string Bytes, Field;
    } cases[] = {
        {"+12.345", "+12.345"},
        {"+1,2345", "\"+1,2345\""},
        {"\"12\"34\"", "\"\"\"12\"\"34\"\"\""},
        {std::string("+1\0"
                     "2345",
                     7),
         "+1\\x002345"},
        {"+1\r\n345", "+1\\x0D\\x0A345"},
        {"\xFF\xFE"
         "12.34",
         "\\xFF\\xFE12.34"},
        {" 12.34 ", "\" 12.34 \""},
        {"a\\b,c\"d", "\"a\\\\b,c\"\"d\""},
        {"\x1B[2J\x7F", "\\x1B[2J\\x7F"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string field = CsvField(EscapeBytes(c.Bytes));
        EXPECT_EQ(field, c.Field) << EscapeBytes(c.Bytes);
        // The field stands between two plain ones, so a comma or quote that got out of it would
        // change the count of three or make the line unreadable.
        auto fields = SplitCsvLine("t," + field + ",ok");
        ASSERT_TRUE(fields) << field;
        ASSERT_EQ(fields->size(), 3u) << field;
        // Splitting undoes the CSV quoting only. The \xNN escapes stay in the text, and the
        // doubled backslash keeps them apart from a backslash the unit sent itself.
        EXPECT_EQ((*fields)[1], EscapeBytes(c.Bytes));
    }
}

TEST(Qm5ctlText, TornCsvLinesAreRefused) {
    // Three ways a quote can be wrong: never closed, followed by text after it closes, and opened
    // in the middle of a plain field.
    for (const char* line : {"a,\"b", "a,\"b\"c", "a,b\"c"})
        EXPECT_FALSE(SplitCsvLine(line)) << line;
    // Empty fields count, the one after the last comma too.
    EXPECT_EQ(SplitCsvLine(",,")->size(), 3u);
}

// An event line keeps the columns of its header, whatever it says, and
// cannot run as a formula; the peak columns stay empty.
TEST(Qm5ctlText, EventLinesFitTheHeaderAndReadBack) {
    for (bool peak : {false, true}) {
        // The width comes from the header itself, so the event line is held to the same columns
        // with and without the peaks.
        const std::size_t columns = SplitCsvLine(LogHeader(peak))->size();
        for (const std::string what :
             {"measuring started", "frequency set: 1,200Hz", "=1+1", "-version \"x\"", "\t=1+1", "\r@SUM(1)"}) {
            const std::string line = LogEventLine(what, 1714567387250, 61250, peak);
            auto fields = SplitCsvLine(line);
            ASSERT_TRUE(fields) << line;
            ASSERT_EQ(fields->size(), columns) << line;
            EXPECT_EQ((*fields)[1], "61.250");
            // A text that begins with =, -, a tab or a carriage return gets an apostrophe in
            // front, so =1+1 reads back as '=1+1. The others come back unchanged, comma included.
            EXPECT_EQ((*fields)[2], std::string_view("=-\t\r").find(what[0]) != std::string_view::npos ? "'" + what : what);
            if (peak) {
                EXPECT_EQ((*fields)[3], "");
                EXPECT_EQ((*fields)[4], "");
            }
            // The status is looked up from the end because the peak columns move its index.
            EXPECT_EQ(fields->back(), "event");
        }
    }
}

// An empty Value means the text is refused. Spaces around the number are allowed but not inside
// it, and a trailing point is fine. Exponents, hex, inf and nan are refused, though strtod would
// take them.
TEST(Qm5ctlText, OnlyWholeDecimalNumbersAreReadings) {
    struct Case {
        const char* Text;
        std::optional<double> Value;
    } cases[] = {
        {"+12.345", 12.345}, {"-00.080", -0.08}, {" 7 ", 7.0}, {"+00.000", 0.0}, {"12.", 12.0}, {"+1,2345", {}},
        {"1e5", {}},         {"inf", {}},        {"nan", {}},  {"+", {}},        {"", {}},      {"1.2.3", {}},
        {"--1", {}},         {"0x10", {}},       {"12 3", {}},
    };
    for (const auto& c : cases) {
        auto value = ParseReading(c.Text);
        // Once both sides agree on having a value, reading both below is valid.
        ASSERT_EQ(value.has_value(), c.Value.has_value()) << c.Text;
        if (value) {
            EXPECT_DOUBLE_EQ(*value, *c.Value) << c.Text;
        }
    }
}

// A mean in the summary and the plot looks like the readings it comes from.
TEST(Qm5ctlText, FiguresAreWrittenTheWayTheUnitWritesItsReadings) {
    // Reading is the pattern for Value: its decimals, its least number of whole digits and whether
    // it shows a plus. So 7.26 like 12.5 gives 07.3, and 123.4567 like +12.345 grows to +123.457.
    // A value that rounds to zero loses its minus: -0.0004 becomes +00.000. A pattern that is no
    // number gives +1.500 for 1.5.
    struct Case {
        double Value;
        const char* Reading;
        const char* Shown;
    } cases[] = {
        {8.646, "+08.646", "+08.646"},
        {-0.08, "+12.345", "-00.080"},
        {-0.0004, "-00.080", "+00.000"},
        {123.4567, "+12.345", "+123.457"},
        {7.25, " 7 ", "7"},
        {7.26, "12.5", "07.3"},
        {-7.25, "12.50", "-07.25"},
        {1.5, "garbage", "+1.500"},
        {1e300, "+12.345", nullptr},
    };
    for (const auto& c : cases) {
        const std::string shown = FormatLike(c.Value, c.Reading);
        // A null Shown marks a value too long to spell out here. It must parse back to exactly the
        // same double, which also rules out an exponent, since ParseReading refuses one.
        if (c.Shown)
            EXPECT_EQ(shown, c.Shown) << c.Value << " like " << c.Reading;
        else
            EXPECT_EQ(ParseReading(shown), c.Value) << "every digit of " << c.Value << ": " << shown;
    }
}

ParsedCommandLine Parse(std::vector<std::string> args) {
    return ParseCommandLine(args);
}

TEST(Qm5ctlOptions, WrongUsageIsRefusedWithOneLine) {
    // Some of these are wrong only in combination. An interval of 2ms is too short at 38400 baud
    // or with peaks, where the least is 3 ms; a duration excludes a count; --same-unit needs
    // --reconnect; and --interval belongs to log, not to value. Durations need a unit and come to
    // whole milliseconds, so 200 and 0.5ms both fail.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"frobnicate"},
        {"value", "extra"},
        {"--port", "LPT1", "value"},
        {"--port", "COM0", "value"},
        {"--port", "COM256", "value"},
        {"--port", "foo://x", "value"},
        {"--port", "rfc2217://bench-pc", "value"},
        {"--baud", "9600", "value"},
        {"--port"},
        {"zero-shift"},
        {"zero-shift", "maybe"},
        {"peak-hold", "pause"},
        {"frequency", "70Hz"},
        {"frequency", "a"},
        {"log", "--interval", "200"},
        {"log", "--interval", "0ms"},
        {"log", "--interval", "0.5ms"},
        {"log", "--interval", "2d"},
        {"log", "--count", "0"},
        {"log", "--count", "-3"},
        {"log", "--duration", "1m", "--count", "3"},
        {"log", "--duration", "soon"},
        {"log", "--interval", "2ms", "--baud", "38400"},
        {"log", "--interval", "2ms", "--peak"},
        {"log", "--count", "3", "--count", "4"},
        {"value", "--interval", "1s"},
        {"value", "--peak"},
        {"check", "--reconnect"},
        {"log", "--same-unit"},
        {"log", "--reconnect=yes"},
        {"plot"},
        {"plot", "a.csv", "--port", "COM3"},
        {"ports", "--baud", "38400"},
        {"log", "--output="},
    };
    for (const auto& args : bad) {
        ParsedCommandLine parsed = Parse(args);
        std::string joined;
        for (const auto& a : args)
            joined += a + " ";
        EXPECT_FALSE(parsed.Options) << joined;
        EXPECT_FALSE(parsed.Error.empty()) << joined;
        EXPECT_EQ(parsed.Error.find('\n'), std::string::npos) << joined;
    }
}

TEST(Qm5ctlOptions, CommandsAndTheirSettings) {
    // Both spellings of an option's value are mixed here, and times are turned into milliseconds:
    // 1.5s is 1500 and 10m is 600000.
    ParsedCommandLine log = Parse({"log", "--port=/dev/ttyUSB0", "--interval", "1.5s", "--duration", "10m", "--peak",
                                   "-o", "run.csv", "--baud", "38400"});
    ASSERT_TRUE(log.Options) << log.Error;
    EXPECT_EQ(log.Options->Command, CommandKind::Log);
    EXPECT_EQ(log.Options->Port, "/dev/ttyUSB0");
    EXPECT_EQ(log.Options->Baud, br38400);
    EXPECT_EQ(log.Options->IntervalMs, 1500u);
    EXPECT_EQ(log.Options->DurationMs, 600000u);
    EXPECT_TRUE(log.Options->Peak);
    EXPECT_FALSE(log.Options->Reconnect);
    EXPECT_EQ(log.Options->Output, "run.csv");
    // The two options go together in either order; here the dependent one comes first.
    ParsedCommandLine kept = Parse({"log", "--same-unit", "--reconnect"});
    ASSERT_TRUE(kept.Options) << kept.Error;
    EXPECT_TRUE(kept.Options->Reconnect && kept.Options->SameUnit && !kept.Options->Peak);

    // The frequency is matched without regard to case. It is named by its value: the code 'A'
    // belongs to position 10, yet the argument "a" is refused above.
    ParsedCommandLine frequency = Parse({"frequency", "1200hz", "--port", "com12"});
    ASSERT_TRUE(frequency.Options) << frequency.Error;
    EXPECT_EQ(frequency.Options->FrequencyPosition, 10);
    EXPECT_EQ(FrequencyCode(*frequency.Options->FrequencyPosition), 'A');
    EXPECT_EQ(platform::TPortName::FromUserText(frequency.Options->Port)->Com, 12u);

    // Each option that takes a value takes it after '=' too, the short one
    // included.
    for (std::vector<std::string> args : {std::vector<std::string>{"log", "-o=run.csv"},
                                          {"log", "--output=run.csv"},
                                          {"log", "-o", "run.csv"},
                                          {"plot", "a.csv", "-o=run.csv"}}) {
        ParsedCommandLine parsed = Parse(args);
        ASSERT_TRUE(parsed.Options) << args[1] << ": " << parsed.Error;
        EXPECT_EQ(parsed.Options->Output, "run.csv") << args[1];
    }

    EXPECT_EQ(Parse({"log"}).Options->IntervalMs, 200u);
    // Help wins over the command it is given with.
    EXPECT_EQ(Parse({"value", "--help"}).Options->Command, CommandKind::Help);
}

// The shortest interval is the line time of one reading's bytes: "M" and CR
// out, seven characters and a line end back (and the same twice more for
// the peaks), ten bits a byte.
TEST(Qm5ctlOptions, ShortestIntervalFollowsTheLineRate) {
    // The line time is rounded up, since rounding down would ask for more than the line can carry:
    // 100 bits at 38400 bits a second take 2.6 ms, so 3.
    EXPECT_EQ(MinimumIntervalMs(br115200, false), 1u); // 10 bytes: 0.87 ms
    EXPECT_EQ(MinimumIntervalMs(br38400, false), 3u);  // 2.6 ms
    EXPECT_EQ(MinimumIntervalMs(br115200, true), 3u);  // 32 bytes: 2.8 ms
    EXPECT_EQ(MinimumIntervalMs(br38400, true), 9u);   // 8.3 ms
    // The limit itself is allowed; 2ms at this rate is among the refused lines above.
    EXPECT_TRUE(Parse({"log", "--interval", "3ms", "--baud", "38400"}).Options);
}

} // namespace
