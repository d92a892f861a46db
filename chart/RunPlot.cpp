#include "chart/RunPlot.h"

#include "chart/Axis.h"
#include "record/RecordFormat.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

namespace {

// Picture layout, in pixels.
constexpr int Width = 1000, Height = 560;
constexpr int Left = 80, Top = 64, PlotHeight = 420;

std::string Xml(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            // Control bytes are not allowed in XML; other bytes pass as they
            // are (file names are UTF-8 here).
            out += c < 0x20 ? '?' : char(c);
        }
    }
    return out;
}

std::string Num(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

// What the picture tells of a run: the range over the value and the band,
// and the figures its subtitle names.
struct TRunFigures {
    double Low = INFINITY, High = -INFINITY;
    std::uint64_t Failures = 0, Numeric = 0;
    double Sum = 0, ValueLow = INFINITY, ValueHigh = -INFINITY;
};

TRunFigures FiguresOf(const LoggedRun& run) {
    TRunFigures f;
    for (std::size_t i = 0; i < run.Seconds.size(); ++i) {
        for (double v : {run.Value[i], run.Max[i], run.Min[i]})
            if (!std::isnan(v))
                f.Low = std::min(f.Low, v), f.High = std::max(f.High, v);
        if (!std::isnan(run.Value[i])) {
            ++f.Numeric, f.Sum += run.Value[i];
            f.ValueLow = std::min(f.ValueLow, run.Value[i]), f.ValueHigh = std::max(f.ValueHigh, run.Value[i]);
        }
        f.Failures += run.Failed[i];
    }
    return f;
}

// Where a reading lands in the picture.
struct TPlotScale {
    double First, Last; // seconds of the first and the last reading
    double Low, High;   // the value axis
    double Unit;        // seconds per time unit
    const char* UnitName;
    double T0, T1; // the time axis, in Unit

    double X(double seconds) const { return Left + (seconds / Unit - T0) / (T1 - T0) * (PlotColumns - 1); }
    double Y(double v) const { return Top + (High / 2 - v / 2) / (High / 2 - Low / 2) * PlotHeight; }
};

TPlotScale ScaleOf(const LoggedRun& run, const TRunFigures& figures) {
    // The time axis spans the events too: a connection check comes before
    // the first reading.
    double first = INFINITY, last = -INFINITY;
    if (!run.Seconds.empty())
        first = run.Seconds.front(), last = run.Seconds.back();
    if (!run.Events.empty())
        first = std::min(first, run.Events.front().Seconds), last = std::max(last, run.Events.back().Seconds);
    if (first > last)
        first = 0, last = 1;
    const AxisRange values = ValueAxisRange(figures.Low, figures.High);
    const double low = values.Low, high = values.High;

    // Time in the unit that keeps tick labels short.
    double span = std::max(last - first, 1e-3);
    double unit = span > 7200 ? 3600 : span > 120 ? 60 : 1;
    const char* unitName = unit == 3600 ? "h" : unit == 60 ? "min" : "s";
    double t0 = first / unit, t1 = std::max(last / unit, t0 + std::max(1e-3 / unit, ResolvableSpan(t0)));
    return {first, last, low, high, unit, unitName, t0, t1};
}

// The document's start, the title and a subtitle with the run's figures.
std::string Heading(const LoggedRun& run, const std::string& title, const TRunFigures& f) {
    std::string svg;
    svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(Width) + "\" height=\"" +
           std::to_string(Height) + "\" viewBox=\"0 0 " + std::to_string(Width) + " " + std::to_string(Height) +
           "\" font-family=\"DejaVu Sans, Arial, sans-serif\" font-size=\"12\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    svg += "<text x=\"" + std::to_string(Left) + "\" y=\"24\" font-size=\"16\" font-weight=\"bold\">" + Xml(title) +
           "</text>\n";
    std::string subtitle = std::to_string(run.Seconds.size()) + " readings, " + std::to_string(f.Failures) + " failed";
    if (f.Numeric)
        subtitle += "; value min " + FormatLike(f.ValueLow, run.ValueShape) + ", max " +
                    FormatLike(f.ValueHigh, run.ValueShape) + ", mean " +
                    FormatLike(f.Sum / double(f.Numeric), run.ValueShape);
    if (run.SkippedLines)
        subtitle += "; " + std::to_string(run.SkippedLines) + " lines were no whole reading";
    svg += "<text x=\"" + std::to_string(Left) + "\" y=\"44\" fill=\"#444444\">" + Xml(subtitle) + "</text>\n";
    return svg;
}

// Grid, ticks and labels, the frame and the axes' names.
std::string Axes(const TPlotScale& s, bool empty) {
    std::string svg;
    double step = 1;
    svg += "<g stroke=\"#e0e0e0\" stroke-width=\"1\">\n";
    std::string labels;
    for (double v : NiceTicks(s.Low, s.High, 8, step)) {
        svg += "<line x1=\"" + std::to_string(Left) + "\" x2=\"" + std::to_string(Left + PlotColumns - 1) + "\" y1=\"" +
               Num(s.Y(v)) + "\" y2=\"" + Num(s.Y(v)) + "\"/>\n";
        labels += "<text x=\"" + std::to_string(Left - 6) + "\" y=\"" + Num(s.Y(v) + 4) + "\" text-anchor=\"end\">" +
                  TickLabel(v, step) + "</text>\n";
    }
    for (double t : NiceTicks(s.T0, s.T1, 10, step)) {
        double px = s.X(t * s.Unit);
        svg += "<line x1=\"" + Num(px) + "\" x2=\"" + Num(px) + "\" y1=\"" + std::to_string(Top) + "\" y2=\"" +
               std::to_string(Top + PlotHeight) + "\"/>\n";
        labels += "<text x=\"" + Num(px) + "\" y=\"" + std::to_string(Top + PlotHeight + 18) +
                  "\" text-anchor=\"middle\">" + TickLabel(t, step) + "</text>\n";
    }
    svg += "</g>\n<g fill=\"#333333\">\n" + labels + "</g>\n";
    svg += "<rect x=\"" + std::to_string(Left) + "\" y=\"" + std::to_string(Top) + "\" width=\"" +
           std::to_string(PlotColumns - 1) + "\" height=\"" + std::to_string(PlotHeight) +
           "\" fill=\"none\" stroke=\"#888888\"/>\n";
    svg += "<text x=\"" + std::to_string(Left + PlotColumns / 2) + "\" y=\"" + std::to_string(Top + PlotHeight + 40) +
           "\" text-anchor=\"middle\">time since start (" + s.UnitName + ")</text>\n";
    svg += "<text transform=\"translate(20 " + std::to_string(Top + PlotHeight / 2) +
           ") rotate(-90)\" text-anchor=\"middle\">value</text>\n";

    if (empty)
        svg += "<text x=\"" + std::to_string(Left + PlotColumns / 2) + "\" y=\"" +
               std::to_string(Top + PlotHeight / 2) + "\" text-anchor=\"middle\" fill=\"#888888\">no readings</text>\n";
    return svg;
}

// The band of the held peaks: per pixel column the highest maximum and the
// lowest minimum, one polygon per stretch of readings that have both (a
// failed reading breaks it).
std::string PeakBand(const LoggedRun& run, const TPlotScale& s) {
    std::string svg;
    for (const auto& stretch :
         BandStretches(run.Max, run.Min, [&](std::size_t i) { return int(s.X(run.Seconds[i]) - Left + 0.5); })) {
        std::string pointsText;
        for (const auto& b : stretch)
            pointsText += Num(Left + b.Column) + "," + Num(s.Y(b.High)) + " ";
        for (auto it = stretch.rbegin(); it != stretch.rend(); ++it)
            pointsText += Num(Left + it->Column) + "," + Num(s.Y(it->Low)) + " ";
        svg += "<polygon fill=\"#f4a259\" fill-opacity=\"0.35\" stroke=\"#e07b39\" stroke-width=\"0.8\" points=\"" +
               pointsText + "\"/>\n";
    }
    return svg;
}

// The value line as drawn: its pieces, each a run of points in picture
// pixels. Few readings are drawn as they are, broken where a reading failed;
// many (`reduced`) are reduced per pixel column, broken where a column has
// no reading.
struct TPoint {
    double X, Y;
};
using TPieces = std::vector<std::vector<TPoint>>;

TPieces ValuePieces(const LoggedRun& run, const TPlotScale& s, bool reduced) {
    TPieces pieces;
    if (reduced) {
        int previous = -2;
        for (const auto& p : ReduceToColumns(run.Seconds, run.Value, s.First, s.Last, PlotColumns)) {
            if (p.Column > previous + 1)
                pieces.emplace_back();
            pieces.back().push_back({double(Left + p.Column), s.Y(run.Value[p.Index])});
            previous = p.Column;
        }
    } else {
        bool pen = false;
        for (std::size_t i = 0; i < run.Seconds.size(); ++i) {
            if (std::isnan(run.Value[i])) {
                pen = false;
                continue;
            }
            if (!pen)
                pieces.emplace_back();
            pieces.back().push_back({s.X(run.Seconds[i]), s.Y(run.Value[i])});
            pen = true;
        }
    }
    return pieces;
}

std::string ValueLine(const TPieces& pieces, bool reduced) {
    // The path is appended piece by piece: the Windows compiler warns of a
    // false overlap in a literal + string sum.
    std::string svg, path;
    for (const auto& piece : pieces)
        for (std::size_t i = 0; i < piece.size(); ++i) {
            path += i == 0 ? 'M' : 'L';
            path += Num(piece[i].X);
            path += ' ';
            path += Num(piece[i].Y);
        }
    if (!path.empty())
        svg += "<path fill=\"none\" stroke=\"#1f5fa8\" stroke-width=\"1.3\" stroke-linejoin=\"round\" d=\"" + path +
               "\"/>\n";
    // A lone reading between failures has no line: give it a dot.
    if (!reduced)
        for (const auto& piece : pieces)
            if (piece.size() == 1)
                svg += "<circle cx=\"" + Num(piece[0].X) + "\" cy=\"" + Num(piece[0].Y) +
                       "\" r=\"2\" fill=\"#1f5fa8\"/>\n";
    return svg;
}

// Failed readings: a red mark on the bottom edge, one per pixel column.
constexpr int FailureMarkHeight = 10;

std::string FailureMarks(const LoggedRun& run, const TPlotScale& s) {
    std::string svg = "<g stroke=\"#d62728\" stroke-width=\"2\">\n";
    int previous = -1;
    for (std::size_t i = 0; i < run.Seconds.size(); ++i) {
        if (!run.Failed[i])
            continue;
        int column = int(s.X(run.Seconds[i]) + 0.5);
        if (column == previous)
            continue;
        previous = column;
        svg += "<line x1=\"" + std::to_string(column) + "\" x2=\"" + std::to_string(column) + "\" y1=\"" +
               std::to_string(Top + PlotHeight - FailureMarkHeight) + "\" y2=\"" + std::to_string(Top + PlotHeight) +
               "\"/>\n";
    }
    svg += "</g>\n";
    return svg;
}

// The highest and the lowest point of the value line between x0 and x1
// (picture pixels, its width and dots included); false where it has none.
bool LineSpan(const TPieces& pieces, double x0, double x1, double& top, double& bottom) {
    constexpr double reach = 2; // half the stroke, and the dots' radius
    top = INFINITY, bottom = -INFINITY;
    auto take = [&](double y) { top = std::min(top, y - reach), bottom = std::max(bottom, y + reach); };
    for (const auto& piece : pieces) {
        if (piece.size() == 1 && piece[0].X >= x0 - reach && piece[0].X <= x1 + reach)
            take(piece[0].Y);
        for (std::size_t i = 1; i < piece.size(); ++i) {
            const TPoint a = piece[i - 1], b = piece[i];
            const double from = std::max(std::min(a.X, b.X), x0 - reach), to = std::min(std::max(a.X, b.X), x1 + reach);
            if (from > to)
                continue;
            auto yAt = [&](double x) { return b.X == a.X ? a.Y : a.Y + (b.Y - a.Y) * (x - a.X) / (b.X - a.X); };
            if (b.X == a.X)
                take(a.Y), take(b.Y);
            else
                take(yAt(from)), take(yAt(to));
        }
    }
    return top <= bottom;
}

// An event's words cut to `room` pixels at the labels' size: whole
// characters, "…" where they were cut. `length` is what is left, in pixels.
std::string FitLabel(const std::string& what, double room, double& length) {
    // Widths at 10 pixels: generous for Latin letters, a full square for the
    // rest (Japanese); the text is then set to exactly this length.
    auto width = [](unsigned char lead) { return lead < 0x80 ? 6.5 : 10.0; };
    const double ellipsis = 10;
    length = 0;
    std::size_t end = 0;
    while (end < what.size()) {
        std::size_t next = end + 1;
        while (next < what.size() && (static_cast<unsigned char>(what[next]) & 0xC0) == 0x80)
            ++next;
        const double w = width(static_cast<unsigned char>(what[end]));
        const bool last = next >= what.size();
        if (length + w + (last ? 0 : ellipsis) > room && !(last && length + w <= room))
            break;
        length += w;
        end = next;
    }
    if (end == what.size())
        return what;
    if (end == 0)
        return length = 0, "";
    length += ellipsis;
    return what.substr(0, end) + "\xE2\x80\xA6";
}

// What the user did: a dashed line across the plot, one a pixel column (the
// words of the ones in the same column joined), with its words along it in
// the longer stretch above or below the value line there, cut to fit.
std::string EventMarks(const LoggedRun& run, const TPlotScale& s, const TPieces& line, bool failures) {
    // The words run down the column just right of the mark, their glyphs'
    // height across (rotated text).
    constexpr int Beside = 3, Across = 13, Gap = 4;
    const double first = Top + Gap, last = Top + PlotHeight - Gap - (failures ? FailureMarkHeight : 0);
    std::string svg = "<g font-size=\"10\" fill=\"#2e7d32\">\n";
    for (std::size_t i = 0; i < run.Events.size();) {
        const int column = int(s.X(run.Events[i].Seconds) + 0.5);
        std::string what = run.Events[i].What;
        for (++i; i < run.Events.size() && int(s.X(run.Events[i].Seconds) + 0.5) == column; ++i)
            what += "; " + run.Events[i].What;
        const std::string x = std::to_string(column);
        svg += "<g><title>" + Xml(what) + "</title><line x1=\"" + x + "\" x2=\"" + x + "\" y1=\"" +
               std::to_string(Top) + "\" y2=\"" + std::to_string(Top + PlotHeight) +
               "\" stroke=\"#2e7d32\" stroke-dasharray=\"4 3\"/>";
        double from = first, room = last - first;
        if (double top = 0, bottom = 0; LineSpan(line, column, column + Beside + Across, top, bottom)) {
            const double above = top - Gap - first, below = last - (bottom + Gap);
            from = above >= below ? first : bottom + Gap;
            room = std::max(above, below);
        }
        double length = 0;
        const std::string shown = FitLabel(what, room, length);
        if (!shown.empty())
            svg += "<text transform=\"translate(" + std::to_string(column + Beside) + " " + Num(from) +
                   ") rotate(90)\" textLength=\"" + Num(length) + "\" lengthAdjust=\"spacingAndGlyphs\">" + Xml(shown) +
                   "</text>";
        svg += "</g>\n";
    }
    svg += "</g>\n";
    return svg;
}

// What the picture draws, each with an entry in the legend.
struct TDrawn {
    bool Value = false, Band = false, Failures = false, Events = false;
};

std::string Legend(bool reduced, const TDrawn& drawn) {
    std::string svg = "<g class=\"legend\">\n";
    int ly = Height - 20, lx = Left;
    if (drawn.Value) {
        svg += "<line x1=\"" + std::to_string(lx) + "\" x2=\"" + std::to_string(lx + 24) + "\" y1=\"" +
               std::to_string(ly - 4) + "\" y2=\"" + std::to_string(ly - 4) +
               "\" stroke=\"#1f5fa8\" stroke-width=\"2\"/>";
        svg += "<text x=\"" + std::to_string(lx + 30) + "\" y=\"" + std::to_string(ly) + "\">value" +
               (reduced ? " (lowest and highest per pixel column)" : "") + "</text>\n";
        lx += reduced ? 330 : 110;
    }
    if (drawn.Band) {
        svg += "<rect x=\"" + std::to_string(lx) + "\" y=\"" + std::to_string(ly - 10) +
               "\" width=\"24\" height=\"10\" fill=\"#f4a259\" fill-opacity=\"0.35\" stroke=\"#e07b39\"/>";
        svg += "<text x=\"" + std::to_string(lx + 30) + "\" y=\"" + std::to_string(ly) +
               "\">held maximum and minimum</text>\n";
        lx += 220;
    }
    if (drawn.Failures) {
        svg += "<line x1=\"" + std::to_string(lx + 12) + "\" x2=\"" + std::to_string(lx + 12) + "\" y1=\"" +
               std::to_string(ly - 10) + "\" y2=\"" + std::to_string(ly) + "\" stroke=\"#d62728\" stroke-width=\"2\"/>";
        svg += "<text x=\"" + std::to_string(lx + 22) + "\" y=\"" + std::to_string(ly) + "\">failed reading</text>\n";
        lx += 130;
    }
    if (drawn.Events) {
        svg += "<line x1=\"" + std::to_string(lx + 12) + "\" x2=\"" + std::to_string(lx + 12) + "\" y1=\"" +
               std::to_string(ly - 12) + "\" y2=\"" + std::to_string(ly) +
               "\" stroke=\"#2e7d32\" stroke-dasharray=\"4 3\"/>";
        svg += "<text x=\"" + std::to_string(lx + 22) + "\" y=\"" + std::to_string(ly) + "\">event</text>\n";
    }
    svg += "</g>\n";
    return svg;
}

} // namespace

std::string PlotSvg(const LoggedRun& run, const std::string& title) {
    const TRunFigures figures = FiguresOf(run);
    const TPlotScale scale = ScaleOf(run, figures);
    const bool reduced = run.Seconds.size() > std::size_t(2 * PlotColumns);
    const TPieces line = ValuePieces(run, scale, reduced);
    std::string svg = Heading(run, title, figures) + Axes(scale, run.Seconds.empty());
    TDrawn drawn;
    if (run.HasPeaks) {
        const std::string band = PeakBand(run, scale);
        drawn.Band = !band.empty();
        svg += band;
    }
    svg += ValueLine(line, reduced);
    drawn.Value = !line.empty();
    drawn.Failures = figures.Failures > 0;
    if (drawn.Failures)
        svg += FailureMarks(run, scale);
    drawn.Events = !run.Events.empty();
    if (drawn.Events)
        svg += EventMarks(run, scale, line, drawn.Failures);
    svg += Legend(reduced, drawn);
    svg += "</svg>\n";
    return svg;
}
