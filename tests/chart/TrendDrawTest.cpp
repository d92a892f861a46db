// The trend drawn on a canvas that records the calls: the value line's
// points and where it breaks, the band of the held peaks, the marks with
// their words, the corner figures and the paused note, and text that stays
// readable from 320 x 200 up. No pixels are compared.
#include <gtest/gtest.h>

#include "RecordingCanvas.h"
#include "chart/TrendDraw.h"

#include <string>
#include <vector>

namespace {

using Kind = rig::RecordingCanvas::Kind;
using vcl::TPoint;
using vcl::TRect;

// As the view starts at 0, a time in seconds is also its place on the time axis: a mark added at
// 20000 ms is looked for at Geometry.X(20).
constexpr std::int64_t Now = 60 * 1000; // the 60 s view starts at 0
constexpr TRect Area{0, 0, 640, 400};

// One finished drawing: the calls DrawTrend made, and the geometry worked out again for the same
// trend, area and time. Tests turn seconds and values into pixels through that geometry, so they
// hold no scale or margin of their own.
struct Drawn {
    rig::RecordingCanvas Canvas;
    TrendGeometry Geometry;

    // The value line's pieces.
    std::vector<std::vector<TPoint>> ValueLine() const {
        std::vector<std::vector<TPoint>> pieces;
        // The pen's color is what tells the value line from the other polylines, the band's edges
        // and the marks.
        for (const auto& call : Canvas.Of(Kind::Polyline, kTrendValueColor)) {
            EXPECT_EQ(call.Pen.Width, kTrendValueWidth);
            pieces.push_back(call.Points);
        }
        return pieces;
    }
    TPoint At(double seconds, double value) const { return {Geometry.X(seconds), Geometry.Y(value)}; }
    // The whole text of a call has to match; a part of a longer text does not count.
    bool Wrote(const std::string& text) const {
        for (const std::string& t : Canvas.Texts())
            if (t == text)
                return true;
        return false;
    }
};

Drawn Draw(const Trend& trend, TRect area = Area, std::int64_t now = Now) {
    Drawn d;
    DrawTrend(d.Canvas, trend, area, now);
    // Measuring gets a canvas of its own, so that nothing it does ends up among the recorded calls
    // the tests count.
    rig::RecordingCanvas measuring;
    d.Geometry = TrendGeometryOf(measuring, trend.View(now), area);
    return d;
}

struct Reading {
    double Seconds;
    const char* Value;
    bool Failed = false;
};

Trend TrendOf(const std::vector<Reading>& readings) {
    Trend trend;
    // Times are given in seconds and stored as whole milliseconds, 40.2 becoming 40200. The two
    // empty texts are the held max and min, so these trends have no band.
    for (const Reading& r : readings)
        trend.AddReading(std::int64_t(r.Seconds * 1000), r.Value, "", "", r.Failed);
    return trend;
}

TEST(TrendDraw, TheValueLineBreaksWhereAReadingIsMissing) {
    struct Case {
        const char* Name;
        std::vector<Reading> Readings;
        std::vector<std::vector<std::size_t>> Pieces; // indices into Readings
    };
    // In the last case no reading failed. The line breaks because 1.8 s pass between 40.2 and 42,
    // where its neighbors are 0.2 s apart.
    const Case cases[] = {
        {"joined",
         {{40, "+01.000"}, {40.2, "+02.000"}, {40.4, "+03.000"}, {40.6, "+04.000"}, {40.8, "+05.000"}},
         {{0, 1, 2, 3, 4}}},
        {"a failed reading",
         {{40, "+01.000"}, {40.2, "+02.000"}, {40.4, "---", true}, {40.6, "+04.000"}, {40.8, "+05.000"}},
         {{0, 1}, {3, 4}}},
        {"a text that is no number",
         {{40, "+01.000"}, {40.2, "+02.000"}, {40.4, "ERR"}, {40.6, "+04.000"}, {40.8, "+05.000"}},
         {{0, 1}, {3, 4}}},
        {"no readings for a while (measuring stopped)",
         {{40, "+01.000"}, {40.2, "+02.000"}, {42, "+03.000"}, {42.2, "+04.000"}},
         {{0, 1}, {2, 3}}},
    };
    for (const Case& c : cases) {
        const Drawn d = Draw(TrendOf(c.Readings));
        const auto line = d.ValueLine();
        // This has to stop the test on a mismatch, since the loop below uses the line's piece
        // numbers to index c.Pieces.
        ASSERT_EQ(line.size(), c.Pieces.size()) << c.Name;
        for (std::size_t p = 0; p < line.size(); ++p) {
            // Pieces may name only readings whose text is a number: std::stod throws on "---" or
            // "ERR".
            std::vector<TPoint> expected;
            for (std::size_t i : c.Pieces[p])
                expected.push_back(d.At(c.Readings[i].Seconds, std::stod(c.Readings[i].Value)));
            EXPECT_EQ(line[p], expected) << c.Name << ", piece " << p;
        }
    }
    // A lone reading between failures is a short dash, not nothing.
    const Drawn d = Draw(TrendOf({{40, "---", true}, {40.2, "+02.000"}, {40.4, "---", true}}));
    // A polyline through a single point has no length, so a second point one pixel to the right is
    // expected.
    const TPoint at = d.At(40.2, 2);
    EXPECT_EQ(d.ValueLine(), (std::vector<std::vector<TPoint>>{{at, {at.X + 1, at.Y}}}));
}

TEST(TrendDraw, AnHourIsAtMostTwoPointsAPixelColumn) {
    Trend trend;
    // 18000 readings swing between -10 and +10. On a plot no wider than the 640 pixel area, that
    // is at least 28 to a pixel column on average, so a column has both extremes to show.
    for (std::int64_t ms = 0; ms < 3600 * 1000; ms += 200)
        trend.AddReading(ms, (ms / 200) % 2 ? "+10.000" : "-10.000", "", "", false);
    trend.SetSpan(TrendSpan::Hour);
    const Drawn d = Draw(trend, Area, 3600 * 1000);
    std::size_t points = 0;
    for (const auto& piece : d.ValueLine()) {
        points += piece.size();
        for (const TPoint& p : piece) {
            EXPECT_GE(p.X, d.Geometry.Plot.Left);
            // Right is one past the plot's last column, hence less than, not less or equal.
            EXPECT_LT(p.X, d.Geometry.Plot.Right);
        }
    }
    EXPECT_LE(points, std::size_t(2 * d.Geometry.Plot.Width()));
    // The lower bound keeps the test from passing on a line thinned out too far: at least one
    // point per column on average.
    EXPECT_GE(points, std::size_t(d.Geometry.Plot.Width()));
    // Every extreme is still reached.
    EXPECT_EQ(d.ValueLine().front().front().Y, d.Geometry.Y(-10));
    // The reading at 0 ms is -10 and the next, at 200 ms, +10. Both belong to the first column,
    // whose low point is expected before its high one.
    EXPECT_EQ(d.ValueLine().front()[1].Y, d.Geometry.Y(10));
}

TEST(TrendDraw, HeldPeaksAreABandWhilePeakHoldRuns) {
    Trend trend;
    // After the value come the held max, then the held min. Both are empty here and in the last
    // reading, so the band must span 40.2 to 40.6 only.
    trend.AddReading(40000, "+05.000", "", "", false);
    trend.AddReading(40200, "+05.000", "+07.000", "+04.000", false);
    trend.AddReading(40400, "+06.000", "+08.000", "+04.000", false);
    trend.AddReading(40600, "+05.000", "+08.000", "+03.000", false);
    trend.AddReading(40800, "+05.000", "", "", false); // peak hold stopped
    const Drawn d = Draw(trend);
    const auto band = d.Canvas.Of(Kind::FillPolygon, kTrendBandColor);
    ASSERT_EQ(band.size(), 1u);
    const std::vector<TPoint> top = {d.At(40.2, 7), d.At(40.4, 8), d.At(40.6, 8)};
    const std::vector<TPoint> bottom = {d.At(40.2, 4), d.At(40.4, 4), d.At(40.6, 3)};
    // The outline runs along the top from left to right and back along the bottom from right to
    // left. With the bottom in time order the polygon would cross itself.
    EXPECT_EQ(band[0].Points, (std::vector<TPoint>{top[0], top[1], top[2], bottom[2], bottom[1], bottom[0]}));
    const auto edges = d.Canvas.Of(Kind::Polyline, kTrendBandEdgeColor);
    ASSERT_EQ(edges.size(), 2u);
    EXPECT_EQ(edges[0].Points, top);
    EXPECT_EQ(edges[1].Points, bottom);
    // The band lies under the line, and inside the clip of the plot.
    std::size_t bandAt = 0, lineAt = 0, clipAt = 0;
    // Later matches overwrite earlier ones, so each index ends at the last call of its kind.
    for (std::size_t i = 0; i < d.Canvas.Calls.size(); ++i) {
        const auto& call = d.Canvas.Calls[i];
        if (call.What == Kind::FillPolygon)
            bandAt = i;
        if (call.What == Kind::Polyline && call.Pen.Color == kTrendValueColor)
            lineAt = i;
        if (call.What == Kind::SetClip) {
            clipAt = i;
            EXPECT_EQ(call.Rect, d.Geometry.Plot);
        }
    }
    EXPECT_LT(clipAt, bandAt);
    EXPECT_LT(bandAt, lineAt);

    // Without held peaks no polygon of any color may be filled.
    EXPECT_TRUE(Draw(TrendOf({{40, "+05.000"}, {40.2, "+05.000"}})).Canvas.Of(Kind::FillPolygon).empty());
}

TEST(TrendDraw, MarksStandWithTheirWordsCutShortOfTheNextInTheirRow) {
    Trend trend = TrendOf({{10, "+01.000"}});
    trend.AddMark(20000, "measuring started");
    trend.AddMark(20010, "peak hold start"); // the same pixel column
    trend.AddMark(40000, "zero shift on");
    trend.AddReading(50000, "+01.000", "", "", false);
    const Drawn d = Draw(trend);
    const auto lines = d.Canvas.Of(Kind::Polyline, kTrendMarkColor);
    // Three marks give two lines: 10 ms of a 60 s view is about a tenth of a pixel here, so the
    // first two share a line and their words are joined.
    ASSERT_EQ(lines.size(), 2u);
    const TRect& plot = d.Geometry.Plot;
    EXPECT_EQ(lines[0].Points,
              (std::vector<TPoint>{{d.Geometry.X(20), plot.Top}, {d.Geometry.X(20), plot.Bottom - 1}}));
    EXPECT_EQ(lines[1].Points[0].X, d.Geometry.X(40));
    const auto words = d.Canvas.Of(Kind::TextOut, kTrendMarkColor);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].Text, "measuring started; peak hold start");
    EXPECT_EQ(words[1].Text, "zero shift on");
    EXPECT_NE(words[0].Points[0].Y, words[1].Points[0].Y); // two rows in turn

    // Crowded: the first words end before the third mark (its row's next).
    Trend crowded = TrendOf({{10, "+01.000"}});
    crowded.AddMark(20000, "frequency set: 10 Hz");
    crowded.AddMark(25000, "zero shift on");
    crowded.AddMark(30000, "zero shift off");
    const Drawn c = Draw(crowded);
    const auto cut = c.Canvas.Of(Kind::TextOut, kTrendMarkColor);
    ASSERT_EQ(cut.size(), 3u);
    // The sign that ends cut words is one character of three bytes in UTF-8, so sizes here are
    // reduced by 3 to take it off whole.
    EXPECT_EQ(cut[0].Text.substr(cut[0].Text.size() - 3), "\xE2\x80\xA6");
    // Found at 0 means that what is left is the beginning of the mark's words.
    EXPECT_EQ(std::string("frequency set: 10 Hz").find(cut[0].Text.substr(0, cut[0].Text.size() - 3)), 0u);
    rig::RecordingCanvas measure;
    // Words alternate between two rows, so the first mark's neighbor in its row is the third, at
    // 30 s, not the second at 25 s.
    EXPECT_LE(cut[0].Points[0].X + measure.TextWidth(cut[0].Text), c.Geometry.X(30));
}

TEST(TrendDraw, CornerShowsTheSpansFiguresAndThePausedNote) {
    // The last reading is neither the lowest nor the highest, so the three figures differ and a
    // mix-up would show.
    Trend trend = TrendOf({{20, "+03.000"}, {20.2, "+01.000"}, {20.4, "+05.000"}, {20.6, "+02.000"}});
    Drawn d = Draw(trend);
    const std::string corner = "最新 +02.000  最小 +01.000  最大 +05.000";
    EXPECT_TRUE(d.Wrote(corner));
    EXPECT_FALSE(d.Wrote(kTrendPausedText + std::string("  60 s")));
    for (const auto& call : d.Canvas.Of(Kind::TextOut))
        if (call.Text == corner) {
            EXPECT_LT(call.Points[0].Y, d.Geometry.Plot.Top);
            // The figures are right-aligned, ending 4 pixels inside the area: at 636 of 640.
            EXPECT_EQ(call.Points[0].X + d.Canvas.TextWidth(corner), Area.Right - 4);
        }

    trend.Pause(Now);
    // Drawn 30 s after the pause. A view that had moved on would cover 30 to 90 s and hold none of
    // the readings around 20 s, so the unchanged figures show that it stood still.
    d = Draw(trend, Area, Now + 30000);
    EXPECT_TRUE(d.Wrote(kTrendPausedText + std::string("  60 s")));
    EXPECT_TRUE(d.Wrote(corner)); // still the paused span's
    for (const auto& call : d.Canvas.Of(Kind::TextOut))
        if (call.Text.starts_with(kTrendPausedText)) {
            EXPECT_TRUE(call.Font.Bold);
        }

    // No reading: no figures, and nothing drawn of a line.
    d = Draw(Trend());
    // An empty trend must still draw its header with the span.
    EXPECT_TRUE(d.ValueLine().empty());
    EXPECT_TRUE(d.Wrote("60 s"));
}

// Everything in its place from the smallest window up: text inside the
// area, the header's two sides apart, tick labels apart from each other.
TEST(TrendDraw, StaysReadableFromTheSmallestWindowUp) {
    Trend trend;
    // The longest values, with peaks, a failed reading, a mark and the paused note, put all kinds
    // of text on the canvas at once. One reading in ten is negative, and the one at 30000 ms
    // fails.
    for (std::int64_t ms = 0; ms <= Now; ms += 200)
        trend.AddReading(ms, ms % 2000 ? "+99.999" : "-99.999", "+99.999", "-99.999", ms == 30000);
    trend.AddMark(30000, "peak hold start");
    trend.Pause(Now);
    // The second area is as small as the first but does not start at 0, 0, which catches positions
    // not counted from the area's own corner.
    for (const TRect area : {TRect{0, 0, 320, 200}, TRect{10, 20, 330, 220}, TRect{0, 0, 1600, 900}}) {
        const Drawn d = Draw(trend, area);
        const TRect& plot = d.Geometry.Plot;
        EXPECT_GE(plot.Width(), area.Width() * 3 / 4);
        EXPECT_GE(plot.Height(), area.Height() / 2);
        std::vector<TRect> boxes;
        for (const auto& call : d.Canvas.Of(Kind::TextOut)) {
            const TPoint at = call.Points[0];
            rig::RecordingCanvas measure;
            // Width depends on the font, and the paused note is bold, so a text is measured in the
            // font it was written with.
            measure.Font = call.Font;
            const TRect box{at.X, at.Y, at.X + measure.TextWidth(call.Text), at.Y + measure.TextHeight(call.Text)};
            EXPECT_GE(box.Left, area.Left) << call.Text;
            EXPECT_GE(box.Top, area.Top) << call.Text;
            EXPECT_LE(box.Right, area.Right) << call.Text;
            EXPECT_LE(box.Bottom, area.Bottom) << call.Text;
            // Boxes holds the texts before this one, so each pair is compared once. Boxes that
            // only touch at an edge do not overlap.
            for (const TRect& other : boxes)
                EXPECT_FALSE(box.Left < other.Right && other.Left < box.Right && box.Top < other.Bottom &&
                             other.Top < box.Bottom)
                    << call.Text << " overlaps another text at " << area.Width() << " x " << area.Height();
            boxes.push_back(box);
        }
        EXPECT_GE(d.Geometry.ValueTicks.size(), 3u);
    }
}

} // namespace
