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
        stats.Min = stats.Numeric ? std::min(stats.Min, *value) : *value;
        stats.Max = stats.Numeric ? std::max(stats.Max, *value) : *value;
        stats.Sum += *value;
        ++stats.Numeric;
    }
    stats.Recent.push_back(value);
    if (stats.Recent.size() > RecentReadings)
        stats.Recent.pop_front();
}
} // namespace

LogEnd RunLog(const LogPlan& plan, ReadingSource& source, LogClock& clock, LogSink& sink, LogStats& stats,
              LogProgress* progress) {
    // The header goes with the first reading: a run stopped before it
    // writes nothing.
    bool headerWritten = false;
    const std::uint64_t interval = std::max<std::uint32_t>(plan.IntervalMs, 1);
    const std::uint32_t startTicks = clock.Ticks();
    // Time since start in 64 bits, summed from 32-bit tick differences, so
    // neither the counter's wrap nor a run of months disturbs it.
    std::uint64_t elapsed = 0;
    std::uint32_t lastTicks = startTicks;
    auto now = [&] {
        std::uint32_t ticks = clock.Ticks();
        elapsed += std::uint32_t(ticks - lastTicks);
        lastTicks = ticks;
        return elapsed;
    };
    // Slots from `next` up to `end` (exclusive) are still to come.
    std::uint64_t end = UINT64_MAX;
    if (plan.Count)
        end = *plan.Count;
    if (plan.DurationMs)
        end = (*plan.DurationMs + interval - 1) / interval;
    std::uint64_t next = 0;
    for (;;) {
        if (next >= end)
            return LogEnd::Done;
        if (clock.StopRequested())
            return LogEnd::Stopped;
        std::uint64_t at = now();
        if (at < next * interval) {
            std::uint64_t wait = next * interval - at;
            if (!clock.SleepUntil(lastTicks + std::uint32_t(std::min<std::uint64_t>(wait, 1u << 30))))
                return LogEnd::Stopped;
            continue;
        }
        // The latest slot that is due; the ones before it passed unread.
        std::uint64_t slot = at / interval;
        if (slot >= end) {
            stats.Missed += end - next;
            // A run whose every slot passed unread still is a log.
            if (!headerWritten && !sink.WriteLine(LogHeader(plan.Peak)))
                return LogEnd::OutputFailed;
            return LogEnd::Done;
        }
        stats.Missed += slot - next;
        next = slot + 1;

        SlotReading reading = source.Read(plan.Peak);
        if (!headerWritten && !sink.WriteLine(LogHeader(plan.Peak)))
            return LogEnd::OutputFailed;
        headerWritten = true;
        // Counted once written: the numbers of the run say what the output has.
        if (!sink.WriteLine(LogLine(reading, plan.WallStartMs + std::int64_t(at), at, plan.Peak)))
            return LogEnd::OutputFailed;
        Count(stats, reading, at);
        if (progress)
            progress->Reading(stats);
        if (stats.FailuresInARow >= LostAfterFailures)
            return LogEnd::UnitLost;
        // Slots that came and went while this reading ran are skipped, not
        // read late: the next reading is at the first slot still ahead.
        std::uint64_t ahead = std::min((now() + interval - 1) / interval, end);
        if (ahead > next) {
            stats.Missed += ahead - next;
            next = ahead;
        }
    }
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
    if (stats.Numeric > 0)
        text += "; values: min " + FormatValue(stats.Min) + ", max " + FormatValue(stats.Max) + ", mean " +
                FormatValue(stats.Sum / double(stats.Numeric)) + " (" + std::to_string(stats.Numeric) + " numeric)";
    else
        text += "; no value was a number";
    return text;
}

} // namespace qm5ctl
