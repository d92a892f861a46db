// The trend's readings on a virtual clock: the last hour kept and never more
// than its cap, gaps for failed and non-numeric readings, the value axis
// for the span shown, the marks of what the user did, pause and resume.
#include <gtest/gtest.h>

#include "chart/Axis.h"
#include "chart/RunPlot.h"
#include "chart/Trend.h"
#include "record/RecordFormat.h"

#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t Second = 1000, Minute = 60 * Second, Hour = 60 * Minute;

// Readings of `value` every `everyMs` from `fromMs` up to `toMs`.
void Feed(Trend& trend, std::int64_t fromMs, std::int64_t toMs, std::int64_t everyMs, const char* value = "+01.000") {
    for (std::int64_t ms = fromMs; ms <= toMs; ms += everyMs)
        trend.AddReading(ms, value, "", "", false);
}

TEST(Trend, KeepsTheLastHourAndNeverMoreThanItsCap) {
    struct Case {
        const char* Name;
        std::int64_t Every, For;
        std::size_t Kept;
        std::int64_t OldestAge; // of the oldest reading kept, at the last one
    };
    const Case cases[] = {
        {"once a second for two hours", Second, 2 * Hour, 3601, Hour},
        {"five a second for two hours: the cap", 200, 2 * Hour, kTrendCapacity, Hour - 200},
        {"a hundred a second: the cap keeps the newest", 10, 10 * Minute, kTrendCapacity, (kTrendCapacity - 1) * 10},
        {"half an hour: all of it", 200, 30 * Minute, 30 * 60 * 5 + 1, 30 * Minute},
    };
    for (const Case& c : cases) {
        Trend trend;
        const std::size_t bytes = trend.CapacityBytes();
        Feed(trend, 0, c.For, c.Every);
        ASSERT_EQ(trend.Readings(), c.Kept) << c.Name;
        const std::int64_t last = c.For / c.Every * c.Every;
        EXPECT_EQ(trend.Reading(trend.Readings() - 1).Ms, last) << c.Name;
        EXPECT_EQ(last - trend.Reading(0).Ms, c.OldestAge) << c.Name;
        EXPECT_EQ(trend.CapacityBytes(), bytes) << c.Name;
    }
    // Marks go with the hour too, and have a cap of their own.
    Trend trend;
    for (std::int64_t ms = 0; ms <= 2 * Hour; ms += Second)
        trend.AddMark(ms, "peak hold reset");
    EXPECT_EQ(trend.Marks(), kTrendMarkCapacity);
    EXPECT_EQ(trend.Mark(trend.Marks() - 1).Ms, 2 * Hour);
    trend.AddReading(4 * Hour, "+01.000", "", "", false);
    EXPECT_EQ(trend.Marks(), 0u);
    EXPECT_EQ(trend.Readings(), 1u);
}

TEST(Trend, AFailedOrNonNumericReadingIsAGapNeverAZero) {
    const double nan = NAN;
    struct Case {
        const char* Value;
        const char* Max;
        bool Failed;
        double Expected, ExpectedMax;
    };
    const Case cases[] = {
        {"0", "x", false, 0, nan},
        {"+12.345", "", false, 12.345, nan},
        {" -00.080 ", "+13.000", false, -0.08, 13},
        {"---", "", true, nan, nan},            // the window's failed reading
        {"+12.345", "+13.000", true, nan, nan}, // failed: whatever the field still shows
        {"ERR", "", false, nan, nan},           // an answer that is no number
        {"", "", false, nan, nan},
    };
    Trend trend;
    std::int64_t ms = 0;
    for (const Case& c : cases)
        trend.AddReading(ms += 200, c.Value, c.Max, c.Max, c.Failed);
    const LoggedRun run = trend.View(ms).Run;
    ASSERT_EQ(run.Value.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        if (std::isnan(c.Expected))
            EXPECT_TRUE(std::isnan(run.Value[i])) << c.Value;
        else
            EXPECT_DOUBLE_EQ(run.Value[i], c.Expected) << c.Value;
        EXPECT_EQ(std::isnan(run.Max[i]), std::isnan(c.ExpectedMax)) << c.Max;
        EXPECT_EQ(run.Failed[i], c.Failed) << c.Value;
    }
    // The latest is shown as such; min and max count the numbers only.
    trend.AddReading(ms += 200, "---", "", "", true);
    const TrendView view = trend.View(ms);
    EXPECT_EQ(view.Latest, "---");
    EXPECT_EQ(view.Low, "-00.080");
    EXPECT_EQ(view.High, "+12.345");
}

TEST(Trend, TheValueAxisFitsTheSpanShownWithRoundTicks) {
    struct Reading {
        std::int64_t Ms;
        const char* Value;
        const char* Max;
        const char* Min;
    };
    struct Case {
        const char* Name;
        std::vector<Reading> Readings;
        TrendSpan Span;
        double Low, High;          // the values the axis must show
        std::vector<double> Ticks; // at 8 wanted; empty: not checked
    };
    const std::int64_t now = 2 * Hour;
    const Case cases[] = {
        {"constant values",
         {{now - 3000, "+05.000", "", ""}, {now, "+05.000", "", ""}},
         TrendSpan::Minute,
         5,
         5,
         {4, 4.5, 5, 5.5, 6}},
        {"a single reading", {{now, "+12.345", "", ""}}, TrendSpan::Minute, 12.345, 12.345, {}},
        {"the unit's extremes",
         {{now - 200, "-99.999", "", ""}, {now, "+99.999", "", ""}},
         TrendSpan::Minute,
         -99.999,
         99.999,
         {-100, -50, 0, 50, 100}},
        {"a jump",
         {{now - 30000, "+01.000", "", ""}, {now - 200, "+01.000", "", ""}, {now, "+80.000", "", ""}},
         TrendSpan::Minute,
         1,
         80,
         {0, 20, 40, 60, 80}},
        {"held peaks widen it",
         {{now - 200, "+10.000", "+30.000", "-10.000"}, {now, "+10.000", "+30.000", "-10.000"}},
         TrendSpan::Minute,
         -10,
         30,
         {-10, 0, 10, 20, 30}},
        {"a reading before the span is left out",
         {{now - 5 * Minute, "+50.000", "", ""}, {now - 200, "+01.000", "", ""}, {now, "+02.000", "", ""}},
         TrendSpan::Minute,
         1,
         2,
         {}},
        {"the ten minutes take it in",
         {{now - 5 * Minute, "+50.000", "", ""}, {now - 200, "+01.000", "", ""}, {now, "+02.000", "", ""}},
         TrendSpan::TenMinutes,
         1,
         50,
         {}},
    };
    for (const Case& c : cases) {
        Trend trend;
        for (const Reading& r : c.Readings)
            trend.AddReading(r.Ms, r.Value, r.Max, r.Min, false);
        trend.SetSpan(c.Span);
        const TrendView view = trend.View(now);
        EXPECT_EQ(view.ToMs - view.FromMs, SpanMs(c.Span)) << c.Name;
        // The values inside with room, and not lost in the room: the axis
        // is at most twice as wide as what it shows, or 3 for one value.
        EXPECT_LT(view.AxisLow, c.Low) << c.Name;
        EXPECT_GT(view.AxisHigh, c.High) << c.Name;
        EXPECT_LE(view.AxisHigh - view.AxisLow, std::max(2 * (c.High - c.Low), 3.0)) << c.Name;
        double step = 0;
        const std::vector<double> ticks = NiceTicks(view.AxisLow, view.AxisHigh, 8, step);
        ASSERT_GE(ticks.size(), 2u) << c.Name;
        for (double t : ticks)
            EXPECT_NEAR(t / step, std::round(t / step), 1e-9) << c.Name << ": " << t;
        if (!c.Ticks.empty()) {
            ASSERT_EQ(ticks.size(), c.Ticks.size()) << c.Name;
            for (std::size_t i = 0; i < ticks.size(); ++i)
                EXPECT_NEAR(ticks[i], c.Ticks[i], 1e-9) << c.Name;
        }
    }
}

TEST(Trend, WhatTheUserDidIsAMarkWithTheRecordsWords) {
    const std::string words[] = {kEventMeasuringStarted,
                                 kEventZeroShiftOn,
                                 kEventZeroShiftOff,
                                 kEventPeakHoldStart,
                                 kEventPeakHoldStop,
                                 kEventPeakHoldReset,
                                 kEventFrequencySet + std::string("10Hz"),
                                 kEventMeasuringStopped};
    Trend trend;
    std::int64_t ms = 10 * Second;
    for (const std::string& what : words)
        trend.AddMark(ms += 500, what);
    const TrendView view = trend.View(ms);
    ASSERT_EQ(view.Run.Events.size(), std::size(words));
    for (std::size_t i = 0; i < std::size(words); ++i) {
        EXPECT_EQ(view.Run.Events[i].What, words[i]);
        EXPECT_DOUBLE_EQ(view.Run.Events[i].Seconds, 60 - 0.5 * double(std::size(words) - 1 - i));
    }
    // Words past the cut end on a whole character.
    std::string long_;
    while (long_.size() < 2 * kTrendMarkBytes)
        long_ += "周波数";
    trend.AddMark(ms, long_);
    const std::string kept = trend.Mark(trend.Marks() - 1).What;
    EXPECT_LE(kept.size(), kTrendMarkBytes);
    EXPECT_EQ(long_.compare(0, kept.size(), kept), 0);
    EXPECT_EQ(kept.size() % 3, 0u);
}

TEST(Trend, PauseFreezesTheViewWhileReadingsAreKept) {
    Trend trend;
    Feed(trend, 0, 2 * Minute, 200);
    trend.Pause(Minute);
    const std::uint64_t changes = trend.Changes();
    Feed(trend, 2 * Minute + 200, 3 * Minute, 200, "+02.000");
    EXPECT_GT(trend.Changes(), changes);
    EXPECT_EQ(trend.Readings(), std::size_t(3 * 60 * 5 + 1));

    TrendView view = trend.View(3 * Minute);
    EXPECT_TRUE(view.Paused);
    EXPECT_EQ(view.ToMs, Minute);
    EXPECT_EQ(view.High, "+01.000"); // the readings since are not shown
    // Another span while paused keeps the end where it is.
    trend.SetSpan(TrendSpan::TenMinutes);
    EXPECT_EQ(trend.View(3 * Minute).ToMs, Minute);
    trend.Pause(2 * Minute); // pausing again does not move it
    EXPECT_EQ(trend.View(3 * Minute).ToMs, Minute);

    trend.Resume();
    view = trend.View(3 * Minute);
    EXPECT_FALSE(view.Paused);
    EXPECT_EQ(view.ToMs, 3 * Minute);
    EXPECT_EQ(view.High, "+02.000");
    EXPECT_EQ(view.Run.Seconds.size(), trend.Readings());
}

// Save: the picture qm5ctl plot draws of the span shown.
TEST(Trend, SavedPictureIsThePlotOfTheSpanShown) {
    Trend trend;
    Feed(trend, 0, 5 * Minute, 200);
    trend.AddReading(5 * Minute + 200, "---", "", "", true);
    trend.AddMark(5 * Minute - 30 * Second, "zero shift on");
    const std::string svg = TrendSvg(trend, 5 * Minute + 200, "trend");
    EXPECT_EQ(svg, PlotSvg(trend.View(5 * Minute + 200).Run, "trend"));
    EXPECT_NE(svg.find("301 readings, 1 failed"), std::string::npos);
    EXPECT_NE(svg.find("zero shift on"), std::string::npos);
}

} // namespace
