#include "Logger.h"
#include "ReplyFormat.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>

namespace qm5ctl {

SlotReading UnitReadings::Read(bool peak) {
    SlotReading reading;
    std::string* fields[] = {&reading.Value, &reading.Max, &reading.Min};
    const TUnitCommandId commands[] = {ucValue, ucPeakMax, ucPeakMin};
    reading.Status = ReplyStatus::Ok;
    for (int i = 0; i < (peak ? 3 : 1); ++i) {
        Reply reply = link_.Query(commands[i]);
        *fields[i] = reply.Bytes;
        if (reply.Status != ReplyStatus::Ok) {
            reading.Status = reply.Status;
            break;
        }
    }
    return reading;
}

bool LinkConnection::PortGone() {
    return link_.Gone();
}

void LinkConnection::Close() {
    link_.Close();
}

std::optional<std::string> LinkConnection::Reopen(std::string& failure) {
    if (!link_.Open()) {
        failure = "cannot open the port: " + link_.OpenFailure();
        return std::nullopt;
    }
    std::string version;
    if (!link_.Check(version, failure))
        return std::nullopt;
    return version;
}

bool LinkConnection::StartPeakHold() {
    return link_.Command(ucPeakHoldStart);
}

std::string LogLostLine(std::int64_t wallMs, std::uint64_t elapsedMs, bool peak) {
    return LogTextLine("", "", "", LostStatus, wallMs, elapsedMs, peak);
}

namespace {
void Count(LogStats& stats, const SlotReading& reading, std::uint64_t elapsedMs) {
    ++stats.Readings;
    stats.ElapsedMs = elapsedMs;
    stats.LastValue = EscapeBytes(reading.Value);
    if (reading.Status == ReplyStatus::Timeout)
        ++stats.Timeouts;
    else if (reading.Status == ReplyStatus::Garbled)
        ++stats.Garbled;
    stats.FailuresInARow = reading.Status == ReplyStatus::Ok ? 0 : stats.FailuresInARow + 1;
    std::optional<double> value;
    if (reading.Status == ReplyStatus::Ok)
        value = ParseReading(reading.Value);
    if (value) {
        if (!stats.Numeric || *value < stats.Min)
            stats.Min = *value, stats.MinText = reading.Value;
        if (!stats.Numeric || *value > stats.Max)
            stats.Max = *value, stats.MaxText = reading.Value;
        stats.Sum += *value;
        ++stats.Numeric;
    }
    stats.Recent.push_back(value);
    if (stats.Recent.size() > RecentReadings)
        stats.Recent.pop_front();
}

// One run of the schedule, with the waits for a lost unit.
class Run {
public:
    Run(const LogPlan& plan, ReadingSource& source, LogClock& clock, LogSink& sink, LogStats& stats,
        LogProgress* progress, UnitConnection* connection)
        : plan_(plan), source_(source), clock_(clock), sink_(sink), stats_(stats), progress_(progress),
          connection_(plan.Reconnect ? connection : nullptr), interval_(std::max<std::uint32_t>(plan.IntervalMs, 1)),
          lastTicks_(clock.Ticks()), version_(plan.VersionText) {
        if (plan.Count)
            end_ = *plan.Count;
        if (plan.DurationMs)
            end_ = (*plan.DurationMs + interval_ - 1) / interval_;
    }
    LogEnd Go();

private:
    // Time since start in 64 bits, summed from 32-bit tick differences, so
    // neither the counter's wrap nor a run of months disturbs it.
    std::uint64_t Now() {
        std::uint32_t ticks = clock_.Ticks();
        elapsed_ += std::uint32_t(ticks - lastTicks_);
        lastTicks_ = ticks;
        return elapsed_;
    }
    // Sleeps until `at` on the run's time; false when a stop was asked for.
    bool SleepTill(std::uint64_t at) {
        std::uint64_t now = Now();
        if (at <= now)
            return true;
        return clock_.SleepUntil(lastTicks_ + std::uint32_t(std::min<std::uint64_t>(at - now, 1u << 30)));
    }
    // The header goes with the first line: a run stopped before it writes
    // nothing.
    bool Write(const std::string& line) {
        if (!headerWritten_ && !sink_.WriteLine(LogHeader(plan_.Peak)))
            return false;
        headerWritten_ = true;
        return sink_.WriteLine(line);
    }
    void Tell(const std::string& text) {
        if (progress_)
            progress_->Event(text);
    }
    bool Event(const std::string& what, std::uint64_t at) {
        return Write(LogEventLine(what, plan_.WallStartMs + std::int64_t(at), at, plan_.Peak));
    }
    // The slots before `at` (those due strictly earlier), no further than the end.
    std::uint64_t SlotsBefore(std::uint64_t at) const { return std::min((at + interval_ - 1) / interval_, end_); }
    // A lost row for each slot from the next one up to `upTo` (exclusive).
    bool WriteLost(std::uint64_t upTo);
    // Closes the port, tries it again once a second, and resumes once the
    // unit is back: nothing then, otherwise how the run ends.
    std::optional<LogEnd> WaitForUnit(const std::string& why);
    // The unit answered again: the rows and words that say so. Nothing when
    // the run goes on.
    std::optional<LogEnd> Resume(const std::string& version, std::uint64_t lostAt);

    const LogPlan& plan_;
    ReadingSource& source_;
    LogClock& clock_;
    LogSink& sink_;
    LogStats& stats_;
    LogProgress* progress_;
    UnitConnection* connection_; // with a plan that reconnects only
    const std::uint64_t interval_;
    std::uint64_t elapsed_ = 0;
    std::uint32_t lastTicks_;
    // Slots from `next_` up to `end_` (exclusive) are still to come.
    std::uint64_t next_ = 0;
    std::uint64_t end_ = UINT64_MAX;
    bool headerWritten_ = false;
    std::string version_; // of the unit last seen
};

bool Run::WriteLost(std::uint64_t upTo) {
    for (; next_ < upTo; ++next_) {
        std::uint64_t at = next_ * interval_;
        if (!Write(LogLostLine(plan_.WallStartMs + std::int64_t(at), at, plan_.Peak)))
            return false;
        ++stats_.LostSlots;
    }
    return true;
}

std::optional<LogEnd> Run::WaitForUnit(const std::string& why) {
    const std::uint64_t lostAt = Now();
    ++stats_.Gaps;
    connection_->Close();
    Tell("lost the unit (" + why + "); trying to reconnect once a second");
    // How a wait that the unit did not end ends: the slots that passed are
    // in the file, the gap's time in the numbers.
    auto endWait = [&](LogEnd end) -> LogEnd {
        std::uint64_t at = Now();
        stats_.GapMs += at - lostAt;
        return WriteLost(SlotsBefore(at)) ? end : LogEnd::OutputFailed;
    };
    std::string lastFailure;
    for (std::uint64_t attempt = lostAt + ReconnectIntervalMs;;) {
        if (next_ >= end_ || clock_.StopRequested())
            return endWait(next_ >= end_ ? LogEnd::Done : LogEnd::Stopped);
        // The gap's rows as it goes, so the file shows it while it lasts.
        if (!WriteLost(SlotsBefore(Now())))
            return LogEnd::OutputFailed;
        // Awake once a second, and once the last slot has passed when that
        // comes first.
        std::uint64_t wake = attempt;
        if (end_ < UINT64_MAX / interval_)
            wake = std::min(wake, (end_ - 1) * interval_ + 1);
        if (!SleepTill(wake))
            return endWait(LogEnd::Stopped);
        if (Now() < attempt)
            continue; // the end of the run came first
        std::string failure;
        std::optional<std::string> version = connection_->Reopen(failure);
        // A unit that ends the run is left as it is.
        const bool endsRun = version && plan_.SameUnit && *version != version_;
        if (version && plan_.Peak && !endsRun && !connection_->StartPeakHold()) {
            version.reset();
            failure = "the unit did not start peak hold";
        }
        // The next attempt a second on, on the grid from the loss, whatever
        // this one took.
        std::uint64_t at = Now();
        attempt = lostAt + ((at - lostAt) / ReconnectIntervalMs + 1) * ReconnectIntervalMs;
        if (version)
            return Resume(*version, lostAt);
        connection_->Close();
        if (failure != lastFailure)
            Tell("no unit yet: " + failure);
        lastFailure = failure;
    }
}

std::optional<LogEnd> Run::Resume(const std::string& version, std::uint64_t lostAt) {
    const std::uint64_t at = Now();
    // Slots that came due while the unit was being checked passed without it.
    if (!WriteLost(SlotsBefore(at)))
        return LogEnd::OutputFailed;
    stats_.GapMs += at - lostAt;
    const std::string away = SecondsText(at - lostAt) + " s";
    if (!Event("reconnected after " + away, at))
        return LogEnd::OutputFailed;
    Tell("reconnected after " + away);
    if (version != version_) {
        std::string what = "unit changed: version " + EscapeBytes(version) + ", was " + EscapeBytes(version_);
        if (!Event(what, at))
            return LogEnd::OutputFailed;
        Tell(what + (plan_.SameUnit ? "; stopping, as --same-unit asks" : ""));
        version_ = version;
        if (plan_.SameUnit)
            return LogEnd::UnitChanged;
    }
    if (plan_.Peak) {
        const std::string what = "peak hold restarted: the held peaks start afresh";
        if (!Event(what, at))
            return LogEnd::OutputFailed;
        Tell(what);
    }
    stats_.FailuresInARow = 0;
    return std::nullopt;
}

LogEnd Run::Go() {
    for (;;) {
        if (next_ >= end_)
            return LogEnd::Done;
        if (clock_.StopRequested())
            return LogEnd::Stopped;
        std::uint64_t at = Now();
        if (at < next_ * interval_) {
            if (!SleepTill(next_ * interval_))
                return LogEnd::Stopped;
            continue;
        }
        // The latest slot that is due; the ones before it passed unread.
        std::uint64_t slot = at / interval_;
        if (slot >= end_) {
            stats_.Missed += end_ - next_;
            // A run whose every slot passed unread still is a log.
            if (!headerWritten_ && !sink_.WriteLine(LogHeader(plan_.Peak)))
                return LogEnd::OutputFailed;
            return LogEnd::Done;
        }
        stats_.Missed += slot - next_;
        next_ = slot + 1;

        SlotReading reading = source_.Read(plan_.Peak);
        // Counted once written: the numbers of the run say what the output has.
        if (!Write(LogLine(reading, plan_.WallStartMs + std::int64_t(at), at, plan_.Peak)))
            return LogEnd::OutputFailed;
        Count(stats_, reading, at);
        if (progress_)
            progress_->Reading(stats_);
        // A port that went away answers no more: no need to wait for three
        // failures before looking for the unit again.
        const bool gone = connection_ && reading.Status != ReplyStatus::Ok && connection_->PortGone();
        if (stats_.FailuresInARow >= LostAfterFailures || gone) {
            if (!connection_)
                return LogEnd::UnitLost;
            if (auto ended = WaitForUnit(gone ? "the port is gone"
                                              : std::to_string(stats_.FailuresInARow) + " readings in a row failed"))
                return *ended;
            continue;
        }
        // Slots that came and went while this reading ran are skipped, not
        // read late: the next reading is at the first slot still ahead.
        std::uint64_t ahead = std::min((Now() + interval_ - 1) / interval_, end_);
        if (ahead > next_) {
            stats_.Missed += ahead - next_;
            next_ = ahead;
        }
    }
}
} // namespace

LogEnd RunLog(const LogPlan& plan, ReadingSource& source, LogClock& clock, LogSink& sink, LogStats& stats,
              LogProgress* progress, UnitConnection* connection) {
    return Run(plan, source, clock, sink, stats, progress, connection).Go();
}

namespace {
std::string Elapsed(std::uint64_t ms) {
    std::uint64_t s = ms / 1000;
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%" PRIu64 ":%02u:%02u", s / 3600, unsigned(s / 60 % 60), unsigned(s % 60));
    else
        std::snprintf(text, sizeof text, "%u:%02u", unsigned(s / 60), unsigned(s % 60));
    return text;
}

std::string Sparkline(const std::deque<std::optional<double>>& recent) {
    static const char* const bars[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
    double low = 0, high = 0;
    bool any = false;
    for (const auto& v : recent)
        if (v) {
            low = any ? std::min(low, *v) : *v;
            high = any ? std::max(high, *v) : *v;
            any = true;
        }
    std::string line;
    for (const auto& v : recent) {
        if (!v) {
            line += "·";
            continue;
        }
        int level = high > low ? int((*v - low) / (high - low) * 7.0 + 0.5) : 3;
        line += bars[std::clamp(level, 0, 7)];
    }
    return line;
}
} // namespace

std::string StatusLine(const LogStats& stats, unsigned columns) {
    std::string line = Elapsed(stats.ElapsedMs) + "  " + std::to_string(stats.Readings) + " readings  last " +
                       (stats.LastValue.empty() ? "-" : stats.LastValue) + "  " + std::to_string(stats.Failures()) +
                       " failed";
    // Each sparkline bar is one column wide; the line must not wrap, or the
    // next update would not land on it.
    std::size_t room = columns > line.size() + 3 ? columns - line.size() - 3 : 0;
    std::deque<std::optional<double>> recent = stats.Recent;
    while (recent.size() > room)
        recent.pop_front();
    if (!recent.empty())
        line += "  " + Sparkline(recent);
    else if (line.size() >= columns)
        line.resize(columns > 1 ? columns - 1 : 0);
    return line;
}

std::string Summary(const LogStats& stats) {
    std::string text = std::to_string(stats.Readings) + " readings, " + std::to_string(stats.Failures()) + " failed (" +
                       std::to_string(stats.Timeouts) + " timeout, " + std::to_string(stats.Garbled) + " garbled), " +
                       std::to_string(stats.Missed) + " missed slots";
    if (stats.Gaps > 0)
        text += ", " + std::to_string(stats.Gaps) + (stats.Gaps == 1 ? " gap" : " gaps") + " without the unit (" +
                SecondsText(stats.GapMs) + " s in all, " + std::to_string(stats.LostSlots) + " slots lost)";
    if (stats.Numeric > 0)
        text += "; values: min " + stats.MinText + ", max " + stats.MaxText + ", mean " +
                FormatLike(stats.Sum / double(stats.Numeric), stats.MaxText) + " (" + std::to_string(stats.Numeric) +
                " numeric)";
    else
        text += "; no value was a number";
    return text;
}

} // namespace qm5ctl
