// Pictures of logged runs: no extreme is lost when a long run is reduced to
// pixel columns, a day of readings stays a small file, ticks are round
// numbers, and a log that is torn or no log at all is handled.
#include <gtest/gtest.h>

#include "chart/Axis.h"
#include "chart/RunPlot.h"
#include "record/RecordFormat.h"
#include "record/RecordReader.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>

namespace {

TEST(RunPlot, ReducingToColumnsKeepsEveryColumnsExtremes) {
    // The seed is fixed so that a failure comes back with the same sequence of random numbers.
    std::mt19937 random(3);
    std::normal_distribution<double> noise(0, 1);
    const std::size_t n = 100000;
    std::vector<double> seconds(n), values(n);
    double walk = 0;
    for (std::size_t i = 0; i < n; ++i) {
        seconds[i] = double(i) * 0.2;
        walk += noise(random);
        // Over 100,000 readings this makes about 20 spikes, each a single reading among roughly
        // 114 that share a column. Averaging or taking every n-th reading would lose them. About
        // 1,000 readings become NAN, and no column may take one of those as its extreme.
        values[i] = walk + (random() % 5000 == 0 ? 500 * noise(random) : 0); // rare single spikes
        if (random() % 100 == 0)
            values[i] = NAN; // failed readings
    }
    const int columns = 880;
    auto points = ReduceToColumns(seconds, values, seconds.front(), seconds.back(), columns);

    // Per column, the lowest and highest value of the readings in it, worked
    // out here on their own from the columns the points say.
    std::vector<double> low(columns, INFINITY), high(columns, -INFINITY);
    // Counts the points each column was given. The Column of a point is used as an index here, so
    // it has to lie in 0 to 879.
    std::vector<int> shown(columns, 0);
    for (const auto& p : points)
        ++shown[p.Column];
    // The run starts at 0 s, which is why the column formula below can divide the seconds by the
    // span without first taking off the start.
    double span = seconds.back() - seconds.front();
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(values[i]))
            continue;
        // Adding 0.5 before the cut to int rounds to the nearest column, and this has to agree
        // with how ReduceToColumns assigns them. Reading 25,000 is at 5,000 s of 19,999.8 s:
        // 0.2500025 * 879 + 0.5 is 220.25, so column 220. The first and last columns therefore
        // cover half the time of the others.
        int column = std::clamp(int(seconds[i] / span * (columns - 1) + 0.5), 0, columns - 1);
        low[column] = std::min(low[column], values[i]);
        high[column] = std::max(high[column], values[i]);
    }
    for (int c = 0; c < columns; ++c) {
        // Two points are enough for a column, its lowest and its highest reading. This is what
        // bounds the size of a picture however long the run is.
        ASSERT_LE(shown[c], 2) << "column " << c;
        // The low is still infinite when no reading with a number fell into the column, so there
        // is no extreme to look for.
        if (std::isinf(low[c]))
            continue;
        bool hasLow = false, hasHigh = false;
        for (const auto& p : points)
            if (p.Column == c) {
                // Exact comparison is right here: a point carries the index of an original
                // reading, and low and high were copied from the same values, so nothing was
                // computed in between.
                hasLow = hasLow || values[p.Index] == low[c];
                hasHigh = hasHigh || values[p.Index] == high[c];
            }
        ASSERT_TRUE(hasLow && hasHigh) << "column " << c;
    }
    // In time order, so the line runs forward.
    for (std::size_t i = 1; i < points.size(); ++i)
        ASSERT_LT(points[i - 1].Index, points[i].Index);
}

// 432,000 readings of 0.2 s make 86,400 s, one day. Readings 7, 50,007 and so on up to 400,007
// fail, which gives the nine failures the test looks for. The spike to 60 at reading 123,456 is
// not one of them, and the other values stay between 9 and 15.
LoggedRun DayAt200ms() {
    LoggedRun run;
    run.StartTime = "2024-05-01T08:00:00.000+02:00";
    run.HasPeaks = true;
    const std::size_t n = 432000;
    for (std::size_t i = 0; i < n; ++i) {
        double s = double(i) * 0.2;
        bool failed = i % 50000 == 7;
        double v = i == 123456 ? 60 : 12 + 3 * std::sin(s / 600);
        run.Seconds.push_back(s);
        run.Value.push_back(failed ? NAN : v);
        run.Max.push_back(failed ? NAN : 16);
        run.Min.push_back(failed ? NAN : 8);
        run.Failed.push_back(failed);
    }
    return run;
}

TEST(RunPlot, ADayOfReadingsIsASmallPictureWithItsSpikeAndFailures) {
    std::string svg = PlotSvg(DayAt200ms(), "day.csv \xE2\x80\x94 run started 2024-05-01 08:00:00 +02:00");
    // About a third of a byte for each reading, so the picture cannot hold a point for each of
    // them.
    EXPECT_LT(svg.size(), 150u * 1024);
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
    EXPECT_NE(svg.find("time since start (h)"), std::string::npos);
    EXPECT_NE(svg.find("<polygon"), std::string::npos);           // the band of the peaks
    EXPECT_NE(svg.find("stroke=\"#d62728\""), std::string::npos); // failed readings marked
    EXPECT_NE(svg.find("432000 readings, 9 failed"), std::string::npos);
    EXPECT_NE(svg.find("max +60.000"), std::string::npos); // the single spike is in the numbers
    // ... and in the line, far above where the rest of the run stays.
    auto d = svg.find(" d=\"M");
    ASSERT_NE(d, std::string::npos);
    // Skipping the four characters before the M leaves the bare path data up to its closing quote.
    std::istringstream path(svg.substr(d + 4, svg.find('"', d + 4) - d - 4));
    double top = INFINITY, x = 0, y = 0;
    char command = 0;
    // Takes one command letter and one pair of numbers at a time, so it relies on a path that
    // repeats the letter for each point and uses absolute coordinates. SVG's y grows downwards, so
    // the smallest y is the highest point of the line.
    while (path >> command >> x >> y)
        top = std::min(top, y);
    EXPECT_LT(top, 100); // the spike; the sine tops out near y = 390
}

TEST(RunPlot, TicksAreRoundNumbersInsideTheRange) {
    // In each case the step is the next 1, 2 or 5 times a power of ten at or above the range
    // divided by the wanted count. For 11.93 to 13.02 and 8 ticks, 1.09 / 8 is 0.136, so the step
    // is 0.2. The ticks are its multiples inside the range, 12.0 to 13.0, which makes six: the
    // wanted count is a guide and not a promise.
    struct Case {
        double Low, High;
        int Wanted;
        double Step, First, Last;
    } cases[] = {
        {0, 10, 5, 2, 0, 10},
        {11.93, 13.02, 8, 0.2, 12.0, 13.0},
        {-0.013, 0.021, 7, 0.005, -0.01, 0.02},
        {0, 86400, 10, 10000, 0, 80000},
    };
    for (const auto& c : cases) {
        double step = 0;
        auto ticks = NiceTicks(c.Low, c.High, c.Wanted, step);
        EXPECT_DOUBLE_EQ(step, c.Step) << c.Low << ".." << c.High;
        // Has to stop the test, since front() and back() of an empty vector are undefined.
        ASSERT_FALSE(ticks.empty());
        // Multiples of a step such as 0.2 have no exact double, hence the small tolerance.
        EXPECT_NEAR(ticks.front(), c.First, 1e-9);
        EXPECT_NEAR(ticks.back(), c.Last, 1e-9);
    }
}

// However large, small, equal or odd the numbers of a log are, the axes get
// a handful of ascending ticks and the picture finite coordinates.
TEST(RunPlot, ExtremeRangesGiveAFewTicksAndAPicture) {
    // Written out without an exponent, the largest double has 309 digits, which the 400 characters
    // hold with room to spare. Putting a 9 in front of it, as the last case does, gives a number
    // beyond the range of a double.
    char widest[400];
    std::snprintf(widest, sizeof widest, "%.0f", DBL_MAX);
    const std::string most = widest;
    struct Case {
        const char* Name;
        std::vector<std::pair<std::string, std::string>> Rows; // seconds, value
    } cases[] = {
        {"values one double apart", {{"0", "100000000000000000"}, {"0.2", "100000000000000016"}}},
        {"a reading 1e20 s into the run", {{"100000000000000000000", "1"}}},
        {"seconds one double apart", {{"100000000000000000000", "1"}, {"100000000000000016384", "2"}}},
        {"the widest values", {{"0", "-" + most}, {"1", "+" + most}, {"2", "0"}}},
        {"the largest time and value", {{most, most}}},
        {"tiny values", {{"0", "0.000000000000000000001"}, {"1", "0.000000000000000000002"}}},
        {"equal values", {{"0", "5"}, {"1", "5"}, {"2", "5"}}},
        {"negative values", {{"0", "-0.001"}, {"1", "-1000000"}}},
        {"no numbers", {{"0", "nan"}, {"1", "inf"}, {"2", "-inf"}, {"3", "1e999"}}},
        {"odd seconds", {{"nan", "1"}, {"inf", "2"}, {"-1", "3"}, {"1e400", "4"}, {"9" + most, "5"}}},
    };
    // The rows go through ReadLog as text, so the reader meets the odd numbers as well as the
    // axes. All rows carry the status "ok", and even a log without one usable number has to be
    // accepted and drawn.
    for (const auto& c : cases) {
        std::string text = "seconds,value,status\n";
        for (const auto& [seconds, value] : c.Rows)
            text += seconds + "," + value + ",ok\n";
        std::istringstream in(text);
        LoggedRun run;
        std::string error;
        ASSERT_TRUE(ReadLog(in, run, error)) << c.Name << ": " << error;
        std::string svg = PlotSvg(run, "extreme.csv");
        EXPECT_LT(svg.size(), 64u * 1024) << c.Name;
        EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n") << c.Name;
        // Printing a double that is not finite gives "nan", "inf" or "infinity" in either case, so
        // one lower-case copy finds them all. The check covers the whole picture, so any fixed
        // wording in it that contained "inf", such as "info", would fail here too.
        std::string lower = svg;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char ch) { return char(std::tolower(ch)); });
        EXPECT_EQ(lower.find("nan"), std::string::npos) << c.Name;
        EXPECT_EQ(lower.find("inf"), std::string::npos) << c.Name;
        // Labels and grid lines are counted by their attributes: end-anchored text, and vertical
        // lines over the full height of the plot, y 64 to 484. The search moves on by one
        // character after each hit, or it would find the same one for ever.
        std::size_t valueLabels = 0, timeLines = 0;
        for (std::size_t at = 0; (at = svg.find("text-anchor=\"end\"", at)) != std::string::npos; ++at)
            ++valueLabels;
        for (std::size_t at = 0; (at = svg.find("\" y1=\"64\" y2=\"484\"", at)) != std::string::npos; ++at)
            ++timeLines;
        EXPECT_LE(valueLabels, 20u) << c.Name;
        EXPECT_LE(timeLines, 24u) << c.Name;
    }
    // The widest value is shown whole in the numbers, not cut short.
    EXPECT_EQ(ParseReading(FormatLike(DBL_MAX, {})), DBL_MAX);
    EXPECT_EQ(ParseReading(FormatLike(-DBL_MAX, {})), -DBL_MAX);

    // The ticks themselves, for ranges no log gives as well.
    const double nan = NAN, inf = INFINITY;
    // The pairs at 1e17 and -1e300 are neighbouring doubles: a step smaller than their gap, added
    // to the lower one, may leave it unchanged, and a loop that adds up steps would not advance.
    // The width from -DBL_MAX to DBL_MAX overflows to infinity. Others have no width, run
    // backwards or are not finite.
    const std::pair<double, double> ranges[] = {
        {1e17, 1e17 + 16}, {1e20, 1e20}, {-DBL_MAX, DBL_MAX}, {0, DBL_MIN}, {5, 5},
        {nan, 1},          {1, inf},     {-inf, inf},         {10, -10},    {-1e300, -1e300 + 1e284},
    };
    for (const auto& [low, high] : ranges) {
        double step = 0;
        auto ticks = NiceTicks(low, high, 10, step);
        // Only an upper limit: a range that makes no sense may give no ticks at all.
        EXPECT_LE(ticks.size(), 24u) << low << ".." << high;
        for (std::size_t i = 0; i < ticks.size(); ++i) {
            EXPECT_TRUE(std::isfinite(ticks[i])) << low << ".." << high;
            if (i > 0) {
                // Strictly ascending, so a tick that rounds to the same double as the one before
                // it counts as a failure.
                EXPECT_LT(ticks[i - 1], ticks[i]) << low << ".." << high;
            }
        }
    }
}

// A spreadsheet or a Windows editor saves lines with CR LF, maybe with a
// byte order mark first: the log reads the same.
TEST(RunPlot, ALogSavedWithCrLfReadsAsWritten) {
    const char* rows[] = {"time,seconds,value,status", "2024-05-01T08:00:00.000+02:00,0.000,+12.000,ok",
                          "2024-05-01T08:00:00.200+02:00,0.200,,timeout",
                          "2024-05-01T08:00:00.400+02:00,0.400,+12.500,ok"};
    // Runs all four pairings of byte order mark and line end. A mark left in place would become
    // part of the first column's name, "time", and a carriage return part of the last one's,
    // "status", so neither column would be recognised by its name.
    for (std::string start : {"", "\xEF\xBB\xBF"})
        for (std::string end : {"\n", "\r\n"}) {
            std::string text = start;
            for (const char* row : rows)
                text += row + end;
            std::istringstream in(text);
            LoggedRun run;
            std::string error;
            ASSERT_TRUE(ReadLog(in, run, error)) << error;
            // The start time comes from the "time" column, so this also shows that the column was
            // found behind the mark.
            EXPECT_EQ(run.StartTime, "2024-05-01T08:00:00.000+02:00");
            ASSERT_EQ(run.Seconds.size(), 3u);
            EXPECT_EQ(run.SkippedLines, 0u);
            EXPECT_TRUE(run.Failed[1]);
            EXPECT_DOUBLE_EQ(run.Value[2], 12.5);
        }
}

TEST(RunPlot, ATornLogIsReadUpToItsLastWholeLine) {
    // The second reading's value is quoted because it holds a comma, so it must stay one field and
    // not push the others along. The last row breaks off after two of six fields and without a
    // line end. Its "0.8" would pass as a number, so the row has to be refused for being
    // incomplete.
    std::istringstream log("time,seconds,value,max,min,status\n"
                           "2024-05-01T08:00:00.000+02:00,0.000,+12.000,+13.000,+11.000,ok\n"
                           "2024-05-01T08:00:00.200+02:00,0.200,\"+1,2\",+13.000,+11.000,ok\n"
                           "2024-05-01T08:00:00.400+02:00,0.400,,,,timeout\n"
                           "2024-05-01T08:00:00.600+02:00,0.600,+12.500,+13.000,+11.000,ok\n"
                           "2024-05-01T08:00:00.800+02:00,0.8");
    LoggedRun run;
    std::string error;
    ASSERT_TRUE(ReadLog(log, run, error)) << error;
    EXPECT_TRUE(run.HasPeaks);
    EXPECT_EQ(run.StartTime, "2024-05-01T08:00:00.000+02:00");
    ASSERT_EQ(run.Seconds.size(), 4u);
    // The one skipped line is the torn row. The reading with the unusable value is kept, since its
    // row is whole.
    EXPECT_EQ(run.SkippedLines, 1u);
    EXPECT_TRUE(std::isnan(run.Value[1])); // ok, but no number
    // Failed follows the status and not the value: this reading has no number but was "ok", while
    // the next one has the status "timeout".
    EXPECT_FALSE(run.Failed[1]);
    EXPECT_TRUE(run.Failed[2]);
    EXPECT_DOUBLE_EQ(run.Value[3], 12.5);

    std::string svg = PlotSvg(run, "a<b & \"c\".csv");
    EXPECT_NE(svg.find("a&lt;b &amp; &quot;c&quot;.csv"), std::string::npos);
    // The readings at 0 s and 0.6 s have no neighbour with a number, and a line through a single
    // point would show nothing, so they need a dot.
    EXPECT_NE(svg.find("<circle"), std::string::npos); // a lone reading between failures still shows
}

// The window's record has the peak columns throughout (empty outside peak
// hold) and event lines among the readings; qm5ctl's may have events
// without the peak columns. Events are no readings: they become marks on
// the time axis, which reaches back to the first of them.
TEST(RunPlot, EventLinesBecomeMarksOnTheTimeAxis) {
    const std::int64_t wall = 1714543200000;
    for (bool peak : {true, false}) {
        SCOPED_TRACE(peak ? "with the peak columns" : "without");
        // Seconds to whole milliseconds. The added half keeps a product that lands just under a
        // whole number from being cut to the millisecond before. Wall time and elapsed time both
        // come from here, so the two columns of a line agree.
        auto at = [&](double seconds) { return std::uint64_t(seconds * 1000 + 0.5); };
        auto tick = [&](double seconds, const char* value, const char* max, const char* min, const char* status) {
            return LogTextLine(value, max, min, status, wall + std::int64_t(at(seconds)), at(seconds), peak);
        };
        auto event = [&](double seconds, const char* what) {
            return LogEventLine(what, wall + std::int64_t(at(seconds)), at(seconds), peak);
        };
        // The ticks hand over their peaks in both rounds, but without the peak columns these are
        // not written. The last event has a comma, which must survive the quoting in the log, and
        // angle brackets, which must be escaped in the picture.
        const std::string lines[] = {
            LogHeader(peak),
            event(1.0, "connection checked: 2.5b"),
            event(2.0, "measuring started"),
            tick(2.2, "+12.000", "", "", "ok"),
            event(2.3, "peak hold start"),
            tick(2.4, "+12.500", "+13.000", "+11.000", "ok"),
            tick(2.6, "", "", "", "failed"),
            event(3.0, "frequency set: <1,200Hz>"),
        };
        std::string text;
        for (const std::string& line : lines)
            text += line + "\n";
        std::istringstream in(text);
        LoggedRun run;
        std::string error;
        ASSERT_TRUE(ReadLog(in, run, error)) << error;
        EXPECT_EQ(run.SkippedLines, 0u);
        EXPECT_EQ(run.HasPeaks, peak);
        // Equality holds although these are doubles: the log's decimal text and the literal here
        // are read as the same nearest double.
        EXPECT_EQ(run.Seconds, (std::vector<double>{2.2, 2.4, 2.6}));
        EXPECT_EQ(run.Failed, (std::vector<bool>{false, false, true}));
        EXPECT_DOUBLE_EQ(run.Value[1], 12.5);
        // Max has an entry for each reading even where the log has no such column, so the three
        // vectors can be indexed alike. An empty field and an absent column both give NAN.
        EXPECT_TRUE(std::isnan(run.Max[0]));
        EXPECT_EQ(std::isnan(run.Max[1]), !peak);
        ASSERT_EQ(run.Events.size(), 4u);
        EXPECT_DOUBLE_EQ(run.Events[0].Seconds, 1.0);
        EXPECT_EQ(run.Events[0].What, "connection checked: 2.5b");
        EXPECT_EQ(run.Events[3].What, "frequency set: <1,200Hz>");
        // The run starts with its first line, here an event, and not with the first reading 1.2 s
        // later.
        EXPECT_EQ(run.StartTime, SplitCsvLine(lines[1])->front());

        const std::string svg = PlotSvg(run, "run.csv");
        std::size_t marks = 0;
        for (std::size_t at = 0; (at = svg.find("stroke-dasharray", at)) != std::string::npos; ++at)
            ++marks;
        // Four events, and one dashed line in the legend to explain them.
        EXPECT_EQ(marks, 4u + 1u); // and the legend's
        // The first event sits on the left edge of the plot, not outside it.
        EXPECT_NE(svg.find("<title>connection checked: 2.5b</title><line x1=\"80\""), std::string::npos);
        EXPECT_NE(svg.find("frequency set: &lt;1,200Hz&gt;"), std::string::npos);
        EXPECT_NE(svg.find("3 readings, 1 failed"), std::string::npos);
    }
}

// A log of rows "seconds,value,max,min,status" and events.
LoggedRun RunOf(const std::vector<std::string>& rows) {
    // Rows are joined as they stand, without quoting, so a row's words must not contain a comma.
    std::string text = "seconds,value,max,min,status\n";
    for (const std::string& row : rows)
        text += row + "\n";
    std::istringstream in(text);
    LoggedRun run;
    std::string error;
    // An ASSERT cannot be used in a function that returns a value, so after a failed read this
    // goes on and hands back whatever run there is.
    EXPECT_TRUE(ReadLog(in, run, error)) << error;
    return run;
}

// The legend names what the picture draws, and nothing else.
TEST(RunPlot, TheLegendHasAnEntryForWhatIsDrawnOnly) {
    // In an event's row the words stand in the value column and the status is "event". The row
    // with "OK" as its value has a good status but no number, so it must bring neither a line nor
    // a failure into the legend.
    struct Case {
        const char* Name;
        std::vector<std::string> Rows;
        bool Value, Band, Failed, Event;
    } cases[] = {
        {"readings only", {"0,+12.000,,,ok", "1,+12.500,,,ok"}, true, false, false, false},
        {"a failed reading", {"0,+12.000,,,ok", "1,,,,timeout"}, true, false, true, false},
        {"peaks", {"0,+12.000,+13.000,+11.000,ok", "1,+12.500,+13.000,+11.000,ok"}, true, true, false, false},
        {"an event", {"0,measuring started,,,event", "1,+12.000,,,ok"}, true, false, false, true},
        {"no number among the values", {"0,OK,,,ok", "1,,,,timeout"}, false, false, true, false},
        {"nothing", {}, false, false, false, false},
    };
    for (const auto& c : cases) {
        const std::string svg = PlotSvg(RunOf(c.Rows), "run.csv");
        const std::size_t at = svg.find("<g class=\"legend\">");
        ASSERT_NE(at, std::string::npos) << c.Name;
        // The legend ends at the first closing tag after its start, so this holds as long as it
        // has no group inside it.
        const std::string legend = svg.substr(at, svg.find("</g>", at) - at);
        // The ">" ties the search to the start of a text, so that "value" inside an attribute or
        // further on in a label does not count.
        EXPECT_EQ(legend.find(">value") != std::string::npos, c.Value) << c.Name << ": " << legend;
        EXPECT_EQ(legend.find("held maximum") != std::string::npos, c.Band) << c.Name << ": " << legend;
        EXPECT_EQ(legend.find("failed reading") != std::string::npos, c.Failed) << c.Name << ": " << legend;
        EXPECT_EQ(legend.find(">event<") != std::string::npos, c.Event) << c.Name << ": " << legend;
    }
}

// An event's words run down beside its mark, above or below the value line
// there, cut short where the room ends: they never cross the line.
TEST(RunPlot, EventWordsDoNotCrossTheValueLine) {
    const std::string words = "connection checked: QM5 unit version 1.00 answered on COM3 at 115200 baud";
    // The last case leaves no room: the line drops from 20 to 10 within 0.061 s of a 5.06 s run,
    // right where the words would stand, so it passes through the full height beside the mark. In
    // the others one side of the line stays free.
    struct Case {
        const char* Name;
        std::vector<std::string> Rows; // the event is at 5 s
        bool Shown;                    // some words fit
    } cases[] = {
        {"a flat line across the middle", {"0,+12.000,,,ok", "10,+12.000,,,ok"}, true},
        {"the line high there", {"0,+10.000,,,ok", "5,+20.000,,,ok", "10,+10.000,,,ok"}, true},
        {"the line low there", {"0,+20.000,,,ok", "5,+10.000,,,ok", "10,+20.000,,,ok"}, true},
        {"a dot", {"0,,,,timeout", "5,+12.000,,,ok", "10,,,,timeout"}, true},
        {"the line falls the whole height there", {"0,+20.000,,,ok", "4.999,+20.000,,,ok", "5.06,+10.000,,,ok"}, false},
    };
    for (auto& c : cases) {
        c.Rows.push_back("5," + words + ",,,event");
        // std::stod stops at the first comma, so rows are ordered by their seconds alone. Where a
        // reading is also at 5 s, the sort promises no order between it and the event, and either
        // must work.
        std::sort(c.Rows.begin(), c.Rows.end(),
                  [](const std::string& a, const std::string& b) { return std::stod(a) < std::stod(b); });
        const std::string svg = PlotSvg(RunOf(c.Rows), "run.csv");
        // The line's points, and the dots of lone readings.
        std::vector<std::vector<std::pair<double, double>>> pieces;
        // A run of lone readings may have no path at all, so its absence is no failure by itself.
        if (auto d = svg.find(" d=\""); d != std::string::npos) {
            std::istringstream path(svg.substr(d + 4, svg.find('"', d + 4) - d - 4));
            char command = 0;
            for (double x, y; path >> command >> x >> y;) {
                // An M lifts the pen, as between readings separated by a failure, so each M opens
                // a piece of its own. The path has to begin with one, or there is no last piece to
                // add to.
                if (command == 'M')
                    pieces.emplace_back();
                pieces.back().push_back({x, y});
            }
        }
        for (std::size_t at = 0; (at = svg.find("<circle cx=\"", at)) != std::string::npos; ++at) {
            double x = 0, y = 0;
            ASSERT_EQ(std::sscanf(svg.c_str() + at, "<circle cx=\"%lf\" cy=\"%lf\"", &x, &y), 2);
            // A dot is kept as a piece of one point, so the check below treats it like the line.
            pieces.push_back({{x, y}});
        }
        ASSERT_FALSE(pieces.empty()) << c.Name;

        const std::size_t title = svg.find("<title>" + words + "</title>");
        ASSERT_NE(title, std::string::npos) << c.Name << ": the whole words are kept for the pointer";
        // The search starts at the event's title and counts only a text that comes before the
        // group closes. Otherwise an event without room for its words would be credited with a
        // later text.
        const std::size_t text = svg.find("<text transform=\"translate(", title);
        const bool shown = text != std::string::npos && text < svg.find("</g>", title);
        ASSERT_EQ(shown, c.Shown) << c.Name;
        if (!shown)
            continue;
        double x = 0, y = 0, length = 0;
        // Turned by 90 degrees, the text starts at y and runs down the picture, so the words cover
        // y to y + length.
        ASSERT_EQ(std::sscanf(svg.c_str() + text,
                              "<text transform=\"translate(%lf %lf) rotate(90)\" textLength=\"%lf\"", &x, &y, &length),
                  3)
            << c.Name << ": " << svg.substr(text, 120);
        const std::size_t start = svg.find('>', text) + 1;
        const std::string label = svg.substr(start, svg.find('<', start) - start);
        // A label shorter than the words was cut, and its last three bytes are left out of the
        // comparison. One of 40 bytes has to match the first 37 bytes of the words; an uncut one
        // has to match in full.
        EXPECT_EQ(words.compare(0, label.size() - (label.size() < words.size() ? 3 : 0), label, 0,
                                label.size() - (label.size() < words.size() ? 3 : 0)),
                  0)
            << c.Name << ": " << label;
        // Words that are shown must take up a readable length, and stay inside the plot from top
        // to bottom.
        EXPECT_GT(length, 60) << c.Name;
        EXPECT_GE(y, 64) << c.Name;
        EXPECT_LE(y + length, 484) << c.Name;
        // The line where the words run, the glyphs' height to the right of
        // their baseline and a little to the left, sampled every tenth of a
        // pixel.
        for (const auto& piece : pieces)
            for (double px = x - 3; px <= x + 10; px += 0.1) {
                for (std::size_t i = 0; i < piece.size(); ++i) {
                    const auto [ax, ay] = piece[i];
                    // The last point is paired with itself, which lets a dot be checked without a
                    // case of its own.
                    const auto [bx, by] = i + 1 < piece.size() ? piece[i + 1] : piece[i];
                    // The slack is half the sampling step, so a dot or a corner lying between two
                    // samples is still met by one of them.
                    if (px < std::min(ax, bx) - 0.05 || px > std::max(ax, bx) + 0.05)
                        continue;
                    // Interpolates along the segment: from (80, 484) to (180, 64), x 130 gives 484
                    // - 420 * 50 / 100 = 274. A dot or an upright segment has no width to divide
                    // by and takes its first y.
                    const double py = bx == ax ? ay : ay + (by - ay) * (px - ax) / (bx - ax);
                    // Asks for one pixel of clearance above and below the words.
                    EXPECT_FALSE(py > y - 1 && py < y + length + 1)
                        << c.Name << ": the line at x " << px << ", y " << py << " crosses the words from y " << y
                        << " to " << y + length;
                }
            }
    }
}

TEST(RunPlot, AFileThatIsNoLogIsRefused) {
    // An empty file, text without a header, and a well-formed table that has none of a log's
    // columns.
    for (const char* text : {"", "hello\nworld\n", "a,b,c\n1,2,3\n"}) {
        std::istringstream in(text);
        LoggedRun run;
        std::string error;
        EXPECT_FALSE(ReadLog(in, run, error)) << text;
        EXPECT_FALSE(error.empty());
    }
    LoggedRun empty;
    // A run without readings is still drawn, with a note in place of the line.
    EXPECT_NE(PlotSvg(empty, "empty.csv").find("no readings"), std::string::npos);
}

} // namespace
