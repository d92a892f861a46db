#include "chart/TrendDraw.h"

#include "chart/Axis.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using vcl::TCanvas;
using vcl::TPoint;
using vcl::TRect;

constexpr int Gap = 4;           // between the parts, in pixels
constexpr int FailureHeight = 6; // a failed reading's mark on the bottom edge

void SetFont(TCanvas& c, vcl::TColor color, bool bold = false) {
    c.Font.Name.clear();
    c.Font.Height = kTrendFontHeight;
    c.Font.Bold = bold;
    c.Font.Color = color;
}

void SetPen(TCanvas& c, vcl::TColor color, int width = 1) {
    c.Pen.Color = color;
    c.Pen.Width = width;
}

// The header's left side: the paused note and the span.
std::string HeaderLeft(const TrendView& view) {
    const std::string span = SpanName(view.Span);
    return view.Paused ? kTrendPausedText + ("  " + span) : span;
}

// The time axis in the unit that keeps its labels short.
double TimeUnit(TrendSpan span) {
    return span == TrendSpan::Minute ? 1 : 60;
}
const char* TimeUnitName(TrendSpan span) {
    return span == TrendSpan::Minute ? " s" : " min";
}

// `text` cut to `room` pixels at whole characters, "…" where it was cut;
// empty where not even that fits.
std::string FitText(TCanvas& c, const std::string& text, int room) {
    if (c.TextWidth(text) <= room)
        return text;
    const std::string ellipsis = "\xE2\x80\xA6";
    std::string best;
    for (std::size_t end = 1; end <= text.size(); ++end) {
        if (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            continue;
        const std::string cut = text.substr(0, end) + ellipsis;
        if (c.TextWidth(cut) > room)
            break;
        best = cut;
    }
    return best;
}

// The breaks of the line before each reading: counted up to it, so that two
// readings are joined when the counts at both are equal. A break is a
// reading with no number, or one that came long after the one before.
std::vector<std::size_t> BreaksOf(const LoggedRun& run, const std::vector<double>& values) {
    std::vector<std::size_t> breaks(values.size());
    std::size_t count = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (std::isnan(values[i]) || (i > 0 && (run.Seconds[i] - run.Seconds[i - 1]) * 1000 > kTrendJoinMs))
            ++count;
        breaks[i] = count;
    }
    return breaks;
}

void Axes(TCanvas& c, const TrendView& view, const TrendGeometry& g) {
    const TRect& p = g.Plot;
    const int lineHeight = c.TextHeight("0");
    SetFont(c, kTrendTextColor);
    for (double v : g.ValueTicks) {
        const int y = g.Y(v);
        SetPen(c, kTrendGridColor);
        c.Line(p.Left, y, p.Right - 1, y);
        const std::string label = TickLabel(v, g.ValueStep);
        // Kept clear of the header and the time labels.
        c.TextOut(p.Left - Gap - c.TextWidth(label),
                  std::clamp(y - lineHeight / 2, p.Top - Gap, p.Bottom + Gap / 2 - lineHeight), label);
    }
    double step = 1;
    const double unit = TimeUnit(view.Span), span = g.Seconds / unit;
    const int wantedTimes = std::clamp(p.Width() / (6 * lineHeight), 2, 10);
    for (double t : NiceTicks(-span, 0, wantedTimes, step)) {
        const int x = g.X((t + span) * unit);
        SetPen(c, kTrendGridColor);
        c.Line(x, p.Top, x, p.Bottom - 1);
        const std::string label = TickLabel(t, step) + (t == 0 ? TimeUnitName(view.Span) : "");
        const int width = c.TextWidth(label);
        c.TextOut(std::clamp(x - width / 2, p.Left, p.Right - width), p.Bottom + Gap / 2, label);
    }
}

// Per pixel column, the highest maximum and the lowest minimum held, one
// polygon per stretch of readings that have both, with its edges as lines.
void PeakBand(TCanvas& c, const LoggedRun& run, const TrendGeometry& g) {
    const std::vector<std::size_t> breaks = BreaksOf(run, run.Max);
    for (const auto& stretch : BandStretches(
             run.Max, run.Min, [&](std::size_t i) { return g.Column(run.Seconds[i]); },
             [&](std::size_t i) { return i > 0 && breaks[i] != breaks[i - 1]; })) {
        std::vector<TPoint> top, bottom;
        for (const BandColumn& b : stretch)
            top.push_back({g.Plot.Left + b.Column, g.Y(b.High)}),
                bottom.push_back({g.Plot.Left + b.Column, g.Y(b.Low)});
        std::vector<TPoint> polygon = top;
        polygon.insert(polygon.end(), bottom.rbegin(), bottom.rend());
        c.Brush.Color = kTrendBandColor;
        c.FillPolygon(polygon);
        SetPen(c, kTrendBandEdgeColor);
        c.Polyline(top);
        c.Polyline(bottom);
    }
}

// The value line: at most two points a pixel column, broken where a reading
// failed or none came for a while. A lone point is a short dash.
void ValueLine(TCanvas& c, const LoggedRun& run, const TrendGeometry& g) {
    const std::vector<std::size_t> breaks = BreaksOf(run, run.Value);
    SetPen(c, kTrendValueColor, kTrendValueWidth);
    std::vector<TPoint> piece;
    auto flush = [&] {
        if (piece.size() == 1)
            piece.push_back({piece[0].X + 1, piece[0].Y});
        if (!piece.empty())
            c.Polyline(piece);
        piece.clear();
    };
    std::size_t previous = 0;
    for (const ColumnPoint& p : ReduceToColumns(run.Seconds, run.Value, 0, g.Seconds, g.Plot.Width())) {
        if (!piece.empty() && breaks[p.Index] != breaks[previous])
            flush();
        piece.push_back({g.Plot.Left + p.Column, g.Y(run.Value[p.Index])});
        previous = p.Index;
    }
    flush();
}

void FailureMarks(TCanvas& c, const LoggedRun& run, const TrendGeometry& g) {
    SetPen(c, kTrendFailureColor, 2);
    int previous = -1;
    for (std::size_t i = 0; i < run.Seconds.size(); ++i) {
        const int x = g.X(run.Seconds[i]);
        if (!run.Failed[i] || x == previous)
            continue;
        previous = x;
        c.Line(x, g.Plot.Bottom - FailureHeight, x, g.Plot.Bottom - 1);
    }
}

// What the user did: a line a pixel column (the words of the ones in the
// same column joined), the words beside it at the top, in two rows that
// take turns, each cut short of the next mark in its row.
void Marks(TCanvas& c, const LoggedRun& run, const TrendGeometry& g) {
    struct Mark {
        int X;
        std::string What;
    };
    std::vector<Mark> marks;
    for (const LoggedEvent& e : run.Events) {
        const int x = g.X(e.Seconds);
        if (!marks.empty() && marks.back().X == x)
            marks.back().What += "; " + e.What;
        else
            marks.push_back({x, e.What});
    }
    SetFont(c, kTrendMarkColor);
    SetPen(c, kTrendMarkColor);
    const int lineHeight = c.TextHeight("0");
    for (std::size_t i = 0; i < marks.size(); ++i) {
        const int x = marks[i].X;
        c.Line(x, g.Plot.Top, x, g.Plot.Bottom - 1);
        const int end = i + 2 < marks.size() ? marks[i + 2].X - Gap : g.Plot.Right - 1;
        const std::string shown = FitText(c, marks[i].What, end - (x + Gap / 2));
        if (!shown.empty())
            c.TextOut(x + Gap / 2, g.Plot.Top + Gap / 2 + int(i % 2) * lineHeight, shown);
    }
}

} // namespace

int TrendGeometry::Column(double seconds) const {
    // The columns of ReduceToColumns: the view's start at the first one.
    const int columns = std::max(Plot.Width(), 1);
    return std::clamp(int(seconds / Seconds * (columns - 1) + 0.5), 0, columns - 1);
}

int TrendGeometry::Y(double value) const {
    // In halves: the widest axis is wider than the largest double.
    const double at = (AxisHigh / 2 - value / 2) / (AxisHigh / 2 - AxisLow / 2);
    return Plot.Top + int(std::lround(std::clamp(at, -1.0, 2.0) * (Plot.Height() - 1)));
}

TrendGeometry TrendGeometryOf(TCanvas& canvas, const TrendView& view, TRect area) {
    SetFont(canvas, kTrendTextColor);
    const int lineHeight = canvas.TextHeight("0");
    TrendGeometry g;
    g.Seconds = double(view.ToMs - view.FromMs) / 1000;
    g.AxisLow = view.AxisLow, g.AxisHigh = view.AxisHigh;
    // One line of header, two where the figures do not fit beside the rest.
    SetFont(canvas, kTrendTextColor, view.Paused);
    const int header = canvas.TextWidth(HeaderLeft(view)) + 3 * Gap;
    SetFont(canvas, kTrendTextColor);
    g.HeaderRows = header + canvas.TextWidth(TrendCornerText(view)) > area.Width() ? 2 : 1;
    g.Plot.Top = area.Top + g.HeaderRows * lineHeight + 2 * Gap;
    g.Plot.Bottom = std::max(g.Plot.Top + 1, area.Bottom - lineHeight - Gap);
    // A value tick every three lines or so, and room on the left for the
    // widest label.
    g.ValueTicks = NiceTicks(g.AxisLow, g.AxisHigh, std::clamp(g.Plot.Height() / (3 * lineHeight), 2, 8), g.ValueStep);
    int labels = 0;
    for (double v : g.ValueTicks)
        labels = std::max(labels, canvas.TextWidth(TickLabel(v, g.ValueStep)));
    g.Plot.Left = area.Left + Gap + labels + Gap;
    g.Plot.Right = std::max(g.Plot.Left + 1, area.Right - 2 * Gap);
    return g;
}

std::string TrendCornerText(const TrendView& view) {
    if (view.Latest.empty())
        return {};
    return "最新 " + view.Latest + "  最小 " + view.Low + "  最大 " + view.High;
}

void DrawTrend(TCanvas& c, const Trend& trend, TRect area, std::int64_t now) {
    const TrendView view = trend.View(now);
    const TrendGeometry g = TrendGeometryOf(c, view, area);
    const LoggedRun& run = view.Run;

    c.Brush.Color = vcl::clWhite;
    c.FillRect(area);

    // The header: the paused note and the span on the left, the figures in
    // the right corner, or on a line of their own where both do not fit.
    SetFont(c, kTrendTextColor);
    const std::string corner = TrendCornerText(view);
    const int headerTop = area.Top + Gap;
    if (!corner.empty())
        c.TextOut(area.Right - Gap - c.TextWidth(corner), headerTop + (g.HeaderRows - 1) * c.TextHeight("0"), corner);
    SetFont(c, kTrendTextColor, view.Paused);
    c.TextOut(area.Left + Gap, headerTop, HeaderLeft(view));

    Axes(c, view, g);
    c.SetClip(g.Plot);
    if (run.HasPeaks)
        PeakBand(c, run, g);
    ValueLine(c, run, g);
    FailureMarks(c, run, g);
    Marks(c, run, g);
    c.ResetClip();

    SetPen(c, kTrendFrameColor);
    const TPoint frame[] = {{g.Plot.Left, g.Plot.Top},
                            {g.Plot.Right - 1, g.Plot.Top},
                            {g.Plot.Right - 1, g.Plot.Bottom - 1},
                            {g.Plot.Left, g.Plot.Bottom - 1},
                            {g.Plot.Left, g.Plot.Top}};
    c.Polyline(frame);
}
