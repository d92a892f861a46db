#pragma once
// The live trend's readings: the last hour of what the window shows while
// measuring (the value, and the held maximum and minimum while peak hold
// runs), what the user did as marks with their words, and the view on them:
// the span shown (60 s, 10 min, 1 h) ending now, or where the view was
// paused. Time is in milliseconds of a clock the caller reads and passes
// in; the trend reads none. It knows no toolkit: the window feeds it and
// draws it with DrawTrend (TrendDraw.h).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record/RecordReader.h"

enum class TrendSpan { Minute, TenMinutes, Hour };
inline constexpr TrendSpan kTrendSpans[] = {TrendSpan::Minute, TrendSpan::TenMinutes, TrendSpan::Hour};
std::int64_t SpanMs(TrendSpan span);
// "60 s", "10 min", "1 h".
const char* SpanName(TrendSpan span);

// How long readings are kept, and the most that are kept however fast they
// come: an hour at the window's five a second. Readings that come faster
// shorten the hour kept, never grow the memory.
inline constexpr std::int64_t kTrendKeptMs = 3600 * 1000;
inline constexpr std::size_t kTrendCapacity = 3600 * 5;
// Marks kept at most (a click a second for a quarter of an hour), the
// words of each cut to kTrendMarkBytes.
inline constexpr std::size_t kTrendMarkCapacity = 900;
inline constexpr std::size_t kTrendMarkBytes = 120;
// Readings further apart than this are not joined by the line (measuring
// stopped in between).
inline constexpr std::int64_t kTrendJoinMs = 1000;

// One reading: NaN where there is no number (a failed reading, a text that
// is no number, no peak hold).
struct TrendReading {
    std::int64_t Ms;
    double Value, Max, Min;
    bool Failed;
};

struct TrendMark {
    std::int64_t Ms;
    std::string What;
};

// A fixed ring: the oldest goes when it is full.
template <class T> class TrendRing {
public:
    explicit TrendRing(std::size_t capacity) : items_(capacity) {}
    void Push(T item) {
        items_[(first_ + size_) % items_.size()] = std::move(item);
        if (size_ < items_.size())
            ++size_;
        else
            first_ = (first_ + 1) % items_.size();
    }
    void PopFront() { first_ = (first_ + 1) % items_.size(), --size_; }
    std::size_t Size() const { return size_; }
    std::size_t Capacity() const { return items_.size(); }
    const T& operator[](std::size_t i) const { return items_[(first_ + i) % items_.size()]; }

private:
    std::vector<T> items_;
    std::size_t first_ = 0, size_ = 0;
};

// What the view shows: the time axis, the readings and marks in it as a
// logged run (seconds from the axis' start; what `qm5ctl plot` draws), the
// figures of the span and the value axis.
struct TrendView {
    std::int64_t FromMs = 0, ToMs = 0;
    TrendSpan Span = TrendSpan::Minute;
    bool Paused = false;
    LoggedRun Run;
    // The latest reading's value as the unit writes it ("---" when it failed
    // or is no number), and the lowest and highest value; empty with no
    // reading in the span.
    std::string Latest, Low, High;
    // The value axis over the values and held peaks shown (ValueAxisRange).
    double AxisLow = 0, AxisHigh = 1;
};

class Trend {
public:
    Trend();

    // A reading as the window shows it at `ms`: the value's text, and the
    // held maximum's and minimum's while peak hold runs (empty otherwise);
    // `failed` when the reading failed. A time before the last one counts
    // as the last one.
    void AddReading(std::int64_t ms, std::string_view value, std::string_view max, std::string_view min, bool failed);
    // What the user did, in the record's words ("measuring started").
    void AddMark(std::int64_t ms, std::string_view what);

    void SetSpan(TrendSpan span);
    TrendSpan Span() const { return span_; }
    // The view stays where it is at `now`, while readings go on being kept;
    // Resume shows now again.
    void Pause(std::int64_t now);
    void Resume();
    bool Paused() const { return paused_; }

    // Counts every change (a reading, a mark, the span, pause): the window
    // repaints when it moved, at most once a tick.
    std::uint64_t Changes() const { return changes_; }

    TrendView View(std::int64_t now) const;

    std::size_t Readings() const { return readings_.Size(); }
    const TrendReading& Reading(std::size_t i) const { return readings_[i]; }
    std::size_t Marks() const { return marks_.Size(); }
    const TrendMark& Mark(std::size_t i) const { return marks_[i]; }
    // The memory the trend holds, in bytes: fixed when it is made.
    std::size_t CapacityBytes() const;

private:
    void Forget(std::int64_t now);
    std::int64_t Stamp(std::int64_t ms);

    TrendRing<TrendReading> readings_;
    TrendRing<TrendMark> marks_;
    std::int64_t last_ = INT64_MIN;
    std::string shape_; // the last value that was a number, as the unit wrote it
    TrendSpan span_ = TrendSpan::Minute;
    bool paused_ = false;
    std::int64_t pausedAt_ = 0;
    std::uint64_t changes_ = 0;
};

// The shown span as the SVG picture `qm5ctl plot` draws of a logged run.
std::string TrendSvg(const Trend& trend, std::int64_t now, const std::string& title);
