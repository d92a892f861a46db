/*
 * Keeps timestamped readings and marks in two bounded rings and cuts a time window out of them on
 * request. AddReading and AddMark both pass their time through Stamp, which keeps times from going
 * back, drops what is over an hour old and counts the change. View relies on that order to find
 * its first reading by bisection, then builds a LoggedRun with the span's figures and axis range,
 * which TrendSvg hands on to PlotSvg.
 */
#include "chart/Trend.h"

#include "chart/Axis.h"
#include "chart/RunPlot.h"
#include "record/RecordFormat.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>

namespace {

// Each span's length and name, in the order of TrendSpan.
struct SpanFacts {
    std::int64_t Ms;
    const char* Name;
};
constexpr SpanFacts kSpanFacts[] = {{60 * 1000, "60 s"}, {10 * 60 * 1000, "10 min"}, {kTrendKeptMs, "1 h"}};
// Checks the count only: SpanMs and SpanName index by the enum's value, so the order must be kept
// by hand.
static_assert(std::size(kSpanFacts) == std::size(kTrendSpans));

} // namespace

std::int64_t SpanMs(TrendSpan span) {
    return kSpanFacts[int(span)].Ms;
}

const char* SpanName(TrendSpan span) {
    return kSpanFacts[int(span)].Name;
}

Trend::Trend() : readings_(kTrendCapacity), marks_(kTrendMarkCapacity) {}

std::size_t Trend::CapacityBytes() const {
    return sizeof(Trend) + readings_.Capacity() * sizeof(TrendReading) +
           marks_.Capacity() * (sizeof(TrendMark) + kTrendMarkBytes + 1);
}

// A time that goes back is raised to the last one, across readings and marks alike: after 5000, a
// reading at 4000 is stored as 5000.
std::int64_t Trend::Stamp(std::int64_t ms) {
    last_ = std::max(last_, ms);
    Forget(last_);
    ++changes_;
    return last_;
}

void Trend::Forget(std::int64_t now) {
    // An entry exactly an hour old stays, matching the inclusive left edge of the view.
    while (readings_.Size() && readings_[0].Ms < now - kTrendKeptMs)
        readings_.PopFront();
    while (marks_.Size() && marks_[0].Ms < now - kTrendKeptMs)
        marks_.PopFront();
}

void Trend::AddReading(std::int64_t ms, std::string_view value, std::string_view max, std::string_view min,
                       bool failed) {
    const double nan = NAN;
    auto number = [&](std::string_view text) {
        const std::optional<double> v = failed ? std::nullopt : ParseReading(text);
        return v ? *v : nan;
    };
    // Braces evaluate left to right, so Stamp drops old readings before the new one is pushed.
    const TrendReading reading{Stamp(ms), number(value), number(max), number(min), failed};
    if (!std::isnan(reading.Value))
        shape_ = value;
    readings_.Push(reading);
}

void Trend::AddMark(std::int64_t ms, std::string_view what) {
    // Cut on a character's start: the words may be Japanese.
    std::size_t size = std::min(what.size(), kTrendMarkBytes);
    // Bytes of the form 10xxxxxx continue a UTF-8 character: when one starts at byte 118 and ends
    // at 120, the cut moves from 120 back to 118.
    while (size < what.size() && size > 0 && (static_cast<unsigned char>(what[size]) & 0xC0) == 0x80)
        --size;
    marks_.Push({Stamp(ms), std::string(what.substr(0, size))});
}

void Trend::SetSpan(TrendSpan span) {
    span_ = span;
    ++changes_;
}

// A second call while paused keeps the first moment, yet still counts as a change.
void Trend::Pause(std::int64_t now) {
    if (!paused_)
        paused_ = true, pausedAt_ = now;
    ++changes_;
}

void Trend::Resume() {
    paused_ = false;
    ++changes_;
}

TrendView Trend::View(std::int64_t now) const {
    TrendView view;
    view.Span = span_;
    view.Paused = paused_;
    view.ToMs = paused_ ? pausedAt_ : now;
    view.FromMs = view.ToMs - SpanMs(span_);
    auto seconds = [&](std::int64_t ms) { return double(ms - view.FromMs) / 1000; };
    auto shown = [&](std::int64_t ms) { return ms >= view.FromMs && ms <= view.ToMs; };

    LoggedRun& run = view.Run;
    run.ValueShape = shape_;
    double low = INFINITY, high = -INFINITY, valueLow = INFINITY, valueHigh = -INFINITY;
    // Times never go back (Stamp): the span's readings are one stretch,
    // found by halving rather than by a look at the whole hour.
    std::size_t begin = 0, end = readings_.Size();
    while (begin < end) {
        const std::size_t middle = begin + (end - begin) / 2;
        if (readings_[middle].Ms < view.FromMs)
            begin = middle + 1;
        else
            end = middle;
    }
    for (std::size_t i = begin; i < readings_.Size(); ++i) {
        const TrendReading& r = readings_[i];
        if (!shown(r.Ms))
            break;
        run.Seconds.push_back(seconds(r.Ms));
        run.Value.push_back(r.Value);
        run.Max.push_back(r.Max);
        run.Min.push_back(r.Min);
        run.Failed.push_back(r.Failed);
        run.HasPeaks = run.HasPeaks || !std::isnan(r.Max) || !std::isnan(r.Min);
        for (double v : {r.Value, r.Max, r.Min})
            if (!std::isnan(v))
                low = std::min(low, v), high = std::max(high, v);
        // The figures' range leaves out held peaks, which widen only the axis range above.
        if (!std::isnan(r.Value))
            valueLow = std::min(valueLow, r.Value), valueHigh = std::max(valueHigh, r.Value);
    }
    for (std::size_t i = 0; i < marks_.Size(); ++i)
        if (shown(marks_[i].Ms))
            run.Events.push_back({seconds(marks_[i].Ms), marks_[i].What});

    if (!run.Value.empty()) {
        const double latest = run.Value.back();
        view.Latest = std::isnan(latest) ? "---" : FormatLike(latest, shape_);
        // Without a number in the span the bounds stay at infinity and minus infinity, so this
        // test fails and dashes are shown.
        view.Low = valueLow <= valueHigh ? FormatLike(valueLow, shape_) : "---";
        view.High = valueLow <= valueHigh ? FormatLike(valueHigh, shape_) : "---";
    }
    const AxisRange axis = ValueAxisRange(low, high);
    view.AxisLow = axis.Low, view.AxisHigh = axis.High;
    return view;
}

std::string TrendSvg(const Trend& trend, std::int64_t now, const std::string& title) {
    return PlotSvg(trend.View(now).Run, title);
}
