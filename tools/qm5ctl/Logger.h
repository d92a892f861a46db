#pragma once
// A measurement run: readings on a fixed schedule, one CSV line each.
//
// Slot k is due at start + k * interval, on the millisecond tick counter,
// so the time an exchange takes never shifts the slots after it. A slot
// that passed while an earlier reading was still going on is skipped and
// counted as missed, never read late. The clock, the unit and the output
// are passed in, so a test can run thousands of slots on a virtual clock.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "UnitLink.h"
#include "app/ReadingLog.h"

namespace qm5ctl {

struct LogPlan {
    std::uint32_t IntervalMs = 200;
    std::optional<std::uint64_t> DurationMs; // slots due before this time since start
    std::optional<std::uint64_t> Count;      // this many slots
    bool Peak = false;                       // also the held maximum and minimum
    std::int64_t WallStartMs = 0;            // wall clock at the first slot, for the time column
};

// What one slot read.
using ::SlotReading;

class ReadingSource {
public:
    virtual ~ReadingSource() = default;
    virtual SlotReading Read(bool peak) = 0;
};

// The unit on a link: "M", and with the peaks "PP" and "PM". A failure ends
// the reading there, as a measuring tick of the window does.
class UnitReadings final : public ReadingSource {
public:
    explicit UnitReadings(UnitLink& link) : link_(link) {}
    SlotReading Read(bool peak) override;

private:
    UnitLink& link_;
};

class LogClock {
public:
    virtual ~LogClock() = default;
    virtual std::uint32_t Ticks() = 0;
    // Sleeps until the tick counter reaches `due`; false when a stop was
    // asked for meanwhile.
    virtual bool SleepUntil(std::uint32_t due) = 0;
    virtual bool StopRequested() = 0;
};

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual bool WriteLine(const std::string& line) = 0;
};

struct LogStats {
    std::uint64_t Readings = 0; // lines written, failed ones included
    std::uint64_t Timeouts = 0;
    std::uint64_t Garbled = 0;
    std::uint64_t Missed = 0;  // slots skipped because a reading ran into them
    std::uint64_t Numeric = 0; // values that parse as numbers
    double Min = 0, Max = 0, Sum = 0;
    unsigned FailuresInARow = 0;
    std::uint64_t ElapsedMs = 0;              // of the last reading
    std::string LastValue;                    // escaped
    std::deque<std::optional<double>> Recent; // the last readings, for the sparkline
    std::uint64_t Failures() const { return Timeouts + Garbled; }
};

class LogProgress {
public:
    virtual ~LogProgress() = default;
    virtual void Reading(const LogStats& stats) = 0;
};

enum class LogEnd {
    Done,        // the duration or count is reached
    Stopped,     // a stop was asked for (Ctrl+C)
    UnitLost,    // three readings in a row failed
    OutputFailed // a line could not be written
};

// The failed readings in a row after which the unit counts as lost.
inline constexpr unsigned LostAfterFailures = 3;
// How many readings the sparkline of the status line shows.
inline constexpr std::size_t RecentReadings = 24;

// The record's lines (app/ReadingLog.h).
using ::LogEventLine;
using ::LogHeader;
using ::LogLine;

LogEnd RunLog(const LogPlan& plan, ReadingSource& source, LogClock& clock, LogSink& sink, LogStats& stats,
              LogProgress* progress = nullptr);

// The one-line live status: elapsed time, readings, last value, failures
// and a sparkline of the last readings, cut to `columns`.
std::string StatusLine(const LogStats& stats, unsigned columns);
// The closing summary: readings, failures, missed slots and the minimum,
// maximum and mean of the values that are numbers.
std::string Summary(const LogStats& stats);

} // namespace qm5ctl
