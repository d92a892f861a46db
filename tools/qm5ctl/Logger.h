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
#include "record/RecordFormat.h"

namespace qm5ctl {

struct LogPlan {
    std::uint32_t IntervalMs = kPollIntervalMs;
    std::optional<std::uint64_t> DurationMs; // slots due before this time since start
    std::optional<std::uint64_t> Count;      // this many slots
    bool Peak = false;                       // also the held maximum and minimum
    std::int64_t WallStartMs = 0;            // wall clock at the first slot, for the time column
    // A lost unit is waited for and the run resumes once it is back,
    // instead of ending the run.
    bool Reconnect = false;
    bool SameUnit = false;   // a unit that comes back with another version text ends the run
    std::string VersionText; // the unit's at the start, as it sent it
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

// The unit's connection as far as waiting for a lost unit needs it, so the
// waiting runs without a port in a test.
class UnitConnection {
public:
    virtual ~UnitConnection() = default;
    // The port went away (adapter pulled, far end closed): nothing more can
    // come through it until it is opened again.
    virtual bool PortGone() = 0;
    virtual void Close() = 0;
    // Opens the port again and runs the connection check: the unit's version
    // text when a QM5 answers, otherwise nothing and `failure` says why.
    virtual std::optional<std::string> Reopen(std::string& failure) = 0;
    // Starts the unit's peak hold; false when it does not acknowledge it.
    virtual bool StartPeakHold() = 0;
};

// The connection of a UnitLink: reopened through the same port name, so a
// COM number finds its adapter again under whatever device it comes back.
class LinkConnection final : public UnitConnection {
public:
    explicit LinkConnection(UnitLink& link) : link_(link) {}
    bool PortGone() override;
    void Close() override;
    std::optional<std::string> Reopen(std::string& failure) override;
    bool StartPeakHold() override;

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
    std::string MinText, MaxText; // the lowest and highest value as the unit sent them
    unsigned FailuresInARow = 0;
    std::uint64_t ElapsedMs = 0;              // of the last reading
    std::string LastValue;                    // escaped
    std::deque<std::optional<double>> Recent; // the last readings, for the sparkline
    std::uint64_t Gaps = 0;                   // times the unit was lost and waited for
    std::uint64_t GapMs = 0;                  // their time, from the loss to the unit's return (or the end)
    std::uint64_t LostSlots = 0;              // slots written as lost while the unit was away
    std::uint64_t Failures() const { return Timeouts + Garbled; }
};

class LogProgress {
public:
    virtual ~LogProgress() = default;
    virtual void Reading(const LogStats& stats) = 0;
    // Something happened that the user should hear of at once (the unit lost,
    // back, changed): one line without the program's name.
    virtual void Event(const std::string& text) { (void)text; }
};

enum class LogEnd {
    Done,         // the duration or count is reached
    Stopped,      // a stop was asked for (Ctrl+C)
    UnitLost,     // three readings in a row failed
    OutputFailed, // a line could not be written
    UnitChanged   // the unit came back with another version text, and the plan wants the same unit
};

// The failed readings in a row after which the unit counts as lost.
inline constexpr unsigned LostAfterFailures = 3;
// How often a lost unit is looked for again.
inline constexpr std::uint32_t ReconnectIntervalMs = 1000;
// How many readings the sparkline of the status line shows.
inline constexpr std::size_t RecentReadings = 24;

// The record's lines (record/RecordFormat.h).
using ::LogEventLine;
using ::LogHeader;
using ::LogLine;
// The status of a slot that passed while the unit was away, and its row:
// one for each such slot, so the time column keeps its pace.
inline constexpr const char* LostStatus = "lost";
std::string LogLostLine(std::int64_t wallMs, std::uint64_t elapsedMs, bool peak);

// `connection` is needed with plan.Reconnect only.
LogEnd RunLog(const LogPlan& plan, ReadingSource& source, LogClock& clock, LogSink& sink, LogStats& stats,
              LogProgress* progress = nullptr, UnitConnection* connection = nullptr);

// The one-line live status: elapsed time, readings, last value, failures
// and a sparkline of the last readings, cut to `columns`.
std::string StatusLine(const LogStats& stats, unsigned columns);
// The closing summary: readings, failures, missed slots, the gaps while the
// unit was away (when there were any) and the minimum, maximum and mean of
// the values that are numbers.
std::string Summary(const LogStats& stats);

} // namespace qm5ctl
