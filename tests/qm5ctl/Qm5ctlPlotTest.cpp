// Pictures of logged runs: no extreme is lost when a long run is reduced to
// pixel columns, a day of readings stays a small file, ticks are round
// numbers, and a log that is torn or no log at all is handled.
#include <gtest/gtest.h>

#include "qm5ctl/Plot.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>

namespace {

using namespace qm5ctl;

TEST(Qm5ctlPlot, ReducingToColumnsKeepsEveryColumnsExtremes) {
    std::mt19937 random(3);
    std::normal_distribution<double> noise(0, 1);
    const std::size_t n = 100000;
    std::vector<double> seconds(n), values(n);
    double walk = 0;
    for (std::size_t i = 0; i < n; ++i) {
        seconds[i] = double(i) * 0.2;
        walk += noise(random);
        values[i] = walk + (random() % 5000 == 0 ? 500 * noise(random) : 0); // rare single spikes
        if (random() % 100 == 0)
            values[i] = NAN; // failed readings
    }
    const int columns = 880;
    auto points = ReduceToColumns(seconds, values, seconds.front(), seconds.back(), columns);

    // Per column, the lowest and highest value of the readings in it, worked
    // out here on their own from the columns the points say.
    std::vector<double> low(columns, INFINITY), high(columns, -INFINITY);
    std::vector<int> shown(columns, 0);
    for (const auto& p : points)
        ++shown[p.Column];
    double span = seconds.back() - seconds.front();
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(values[i]))
            continue;
        int column = std::clamp(int(seconds[i] / span * (columns - 1) + 0.5), 0, columns - 1);
        low[column] = std::min(low[column], values[i]);
        high[column] = std::max(high[column], values[i]);
    }
    for (int c = 0; c < columns; ++c) {
        ASSERT_LE(shown[c], 2) << "column " << c;
        if (std::isinf(low[c]))
            continue;
        bool hasLow = false, hasHigh = false;
        for (const auto& p : points)
            if (p.Column == c) {
                hasLow = hasLow || values[p.Index] == low[c];
                hasHigh = hasHigh || values[p.Index] == high[c];
            }
        ASSERT_TRUE(hasLow && hasHigh) << "column " << c;
    }
    // In time order, so the line runs forward.
    for (std::size_t i = 1; i < points.size(); ++i)
        ASSERT_LT(points[i - 1].Index, points[i].Index);
}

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

TEST(Qm5ctlPlot, ADayOfReadingsIsASmallPictureWithItsSpikeAndFailures) {
    std::string svg = PlotSvg(DayAt200ms(), "day.csv \xE2\x80\x94 run started 2024-05-01 08:00:00 +02:00");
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
    std::istringstream path(svg.substr(d + 4, svg.find('"', d + 4) - d - 4));
    double top = INFINITY, x = 0, y = 0;
    char command = 0;
    while (path >> command >> x >> y)
        top = std::min(top, y);
    EXPECT_LT(top, 100); // the spike; the sine tops out near y = 390
}

TEST(Qm5ctlPlot, TicksAreRoundNumbersInsideTheRange) {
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
        ASSERT_FALSE(ticks.empty());
        EXPECT_NEAR(ticks.front(), c.First, 1e-9);
        EXPECT_NEAR(ticks.back(), c.Last, 1e-9);
    }
}

TEST(Qm5ctlPlot, ATornLogIsReadUpToItsLastWholeLine) {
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
    EXPECT_EQ(run.SkippedLines, 1u);
    EXPECT_TRUE(std::isnan(run.Value[1])); // ok, but no number
    EXPECT_FALSE(run.Failed[1]);
    EXPECT_TRUE(run.Failed[2]);
    EXPECT_DOUBLE_EQ(run.Value[3], 12.5);

    std::string svg = PlotSvg(run, "a<b & \"c\".csv");
    EXPECT_NE(svg.find("a&lt;b &amp; &quot;c&quot;.csv"), std::string::npos);
    EXPECT_NE(svg.find("<circle"), std::string::npos); // a lone reading between failures still shows
}

TEST(Qm5ctlPlot, AFileThatIsNoLogIsRefused) {
    for (const char* text : {"", "hello\nworld\n", "a,b,c\n1,2,3\n"}) {
        std::istringstream in(text);
        LoggedRun run;
        std::string error;
        EXPECT_FALSE(ReadLog(in, run, error)) << text;
        EXPECT_FALSE(error.empty());
    }
    LoggedRun empty;
    EXPECT_NE(PlotSvg(empty, "empty.csv").find("no readings"), std::string::npos);
}

} // namespace
