// The logger on the in-memory port's virtual clock: the schedule keeps to
// absolute slots whatever the exchanges take, skips and counts the slots a
// reading ran into, writes hostile replies safely and gives up on a unit
// that stopped answering.
#include <gtest/gtest.h>

#include "MemorySerial.h"
#include "qm5ctl/Logger.h"
#include "qm5ctl/ReplyFormat.h"
#include "qm5ctl/System.h"
#include "record/RecordReader.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace qm5ctl;
using rig::MemorySerial;

// Sleeps by letting the port's virtual time pass.
class VirtualClock final : public LogClock {
public:
    explicit VirtualClock(MemorySerial& serial) : serial_(serial) {}
    std::uint32_t Ticks() override { return MemorySerial::Now(); }
    bool SleepUntil(std::uint32_t due) override {
        ++sleeps;
        while (std::int32_t(due - MemorySerial::Now()) > 0) {
            if (stopped())
                return false;
            serial_.Pass(std::min(due - MemorySerial::Now(), stopAfterMs.value_or(~0u) - Since()));
        }
        return !stopped();
    }
    bool StopRequested() override { return stopped(); }
    std::optional<std::size_t> stopAt;
    std::optional<std::uint32_t> stopAfterMs; // Ctrl+C at this time since the start
    std::size_t readings = 0;
    std::size_t sleeps = 0;

private:
    std::uint32_t Since() const { return MemorySerial::Now() - start_; }
    bool stopped() const { return (stopAt && *stopAt <= readings) || (stopAfterMs && Since() >= *stopAfterMs); }
    MemorySerial& serial_;
    std::uint32_t start_ = MemorySerial::Now();
};

struct Lines final : LogSink {
    std::vector<std::string> All;
    bool WriteLine(const std::string& line) override {
        All.push_back(line);
        return true;
    }
};

// A unit on the in-memory port: "M" number k is answered by `answer(k)`,
// which schedules the reply; "PP"/"PM" are answered at once.
struct Bench {
    MemorySerial serial;
    std::vector<std::uint32_t> commandTimes; // of each "M", since the start
    std::uint32_t start = MemorySerial::Now();
    std::function<void(std::size_t)> answer = [this](std::size_t) { serial.Deliver(2, "+12.345\r"); };
    UnitLink link{"/dev/memory", br115200};
    VirtualClock clock{serial};
    Lines sink;
    LogStats stats;

    Bench() {
        serial.OnLine = [this](const std::string& line) {
            if (line == "M") {
                commandTimes.push_back(MemorySerial::Now() - start);
                answer(commandTimes.size() - 1);
            } else if (line == "PP" || line == "PM") {
                serial.Deliver(1, line == "PP" ? "+13.000\r" : "+11.000\r");
            }
        };
        EXPECT_TRUE(link.Open());
    }
    LogEnd Run(LogPlan plan) {
        UnitReadings readings(link);
        struct Counter final : LogProgress {
            VirtualClock& clock;
            explicit Counter(VirtualClock& c) : clock(c) {}
            void Reading(const LogStats&) override { ++clock.readings; }
        } counter(clock);
        return RunLog(plan, readings, clock, sink, stats, &counter);
    }
    std::vector<std::string> Field(std::size_t index) const {
        std::vector<std::string> column;
        for (std::size_t i = 1; i < sink.All.size(); ++i)
            column.push_back(SplitCsvLine(sink.All[i]).value().at(index));
        return column;
    }
};

LogPlan Plan(std::uint32_t intervalMs, std::uint64_t count, bool peak = false) {
    LogPlan plan;
    plan.IntervalMs = intervalMs;
    plan.Count = count;
    plan.Peak = peak;
    plan.WallStartMs = 1714567387000; // any fixed time
    return plan;
}

// Replies that take anything from 1 to 45 ms never move the slots: reading
// k is asked for at exactly k * interval, across the tick counter's wrap.
TEST(Qm5ctlLog, SlotsKeepToAbsoluteTimesWhateverTheExchangesTake) {
    Bench bench;
    std::mt19937 random(7);
    bench.answer = [&](std::size_t) { bench.serial.Deliver(1 + random() % 45, "+12.345\r"); };
    const std::uint64_t count = 400; // 80 s, which crosses the wrap
    ASSERT_EQ(bench.Run(Plan(200, count)), LogEnd::Done);

    ASSERT_EQ(bench.commandTimes.size(), count);
    for (std::size_t k = 0; k < count; ++k)
        ASSERT_EQ(bench.commandTimes[k], k * 200) << "reading " << k;
    EXPECT_EQ(bench.stats.Missed, 0u);
    EXPECT_EQ(bench.stats.Readings, count);
    auto seconds = bench.Field(1);
    EXPECT_EQ(seconds.front(), "0.000");
    EXPECT_EQ(seconds.back(), "79.800");
    EXPECT_EQ(bench.Field(0).back(), sys::FormatLocalTime(1714567387000 + 79800));
    EXPECT_EQ(bench.sink.All.front(), "time,seconds,value,status");
}

// A reading that runs past the next slot makes that slot be skipped and
// counted, and the one after it is read on time: nothing is queued up.
TEST(Qm5ctlLog, SlotsPassedDuringAReadingAreSkippedAndCounted) {
    Bench bench;
    bench.answer = [&](std::size_t k) {
        if (k == 3)
            bench.serial.Deliver(45, "+12.345\r"); // slow but in time: runs into slot 4
        else if (k == 6)
            return; // silent: its timeout of 50 ms runs into the next slot
        else
            bench.serial.Deliver(2, "+12.345\r");
    };
    ASSERT_EQ(bench.Run(Plan(30, 12)), LogEnd::Done);
    // Slots 0..11 at 30 ms: slot 4 passed during the reading at slot 3
    // (45 ms), slot 8 during the one at slot 7, which timed out after 50 ms.
    std::vector<std::uint32_t> expected = {0, 30, 60, 90, 150, 180, 210, 270, 300, 330};
    EXPECT_EQ(bench.commandTimes, expected);
    EXPECT_EQ(bench.stats.Missed, 2u);
    EXPECT_EQ(bench.stats.Timeouts, 1u);
    EXPECT_EQ(bench.Field(1)[4], "0.150");
    EXPECT_EQ(bench.Field(3)[6], "timeout");
}

TEST(Qm5ctlLog, ADurationCoversTheSlotsDueBeforeItsEnd) {
    Bench bench;
    LogPlan plan = Plan(200, 0);
    plan.Count.reset();
    plan.DurationMs = 1000;
    ASSERT_EQ(bench.Run(plan), LogEnd::Done);
    EXPECT_EQ(bench.commandTimes, (std::vector<std::uint32_t>{0, 200, 400, 600, 800}));
}

// A stop after some readings ends the run after the one in progress; a stop
// before the first (during the connection check) writes nothing at all, not
// even the header, so an earlier file of that name is left as it was.
TEST(Qm5ctlLog, AStopEndsTheRunAfterTheReadingInProgress) {
    for (std::size_t stopAt : {4, 0}) {
        Bench bench;
        bench.clock.stopAt = stopAt;
        LogPlan plan = Plan(200, 0);
        plan.Count.reset(); // no end of its own
        EXPECT_EQ(bench.Run(plan), LogEnd::Stopped);
        EXPECT_EQ(bench.stats.Readings, stopAt);
        EXPECT_EQ(bench.sink.All.size(), stopAt ? stopAt + 1 : 0) << stopAt;
    }
}

// Output that fails part way (a full disk, a closed pipe): the numbers of
// the run count what was written, not the reading that could not be.
TEST(Qm5ctlLog, AFailedWriteCountsOnlyTheReadingsWritten) {
    struct FailingLines final : LogSink {
        std::size_t Room = 0;
        std::vector<std::string> All;
        bool WriteLine(const std::string& line) override {
            if (All.size() >= Room)
                return false;
            All.push_back(line);
            return true;
        }
    };
    for (std::size_t room : {0, 1, 4}) {
        Bench bench;
        FailingLines sink;
        sink.Room = room;
        UnitReadings readings(bench.link);
        EXPECT_EQ(RunLog(Plan(100, 10), readings, bench.clock, sink, bench.stats), LogEnd::OutputFailed);
        EXPECT_EQ(bench.stats.Readings, room ? room - 1 : 0) << room;
        EXPECT_EQ(bench.stats.Recent.size(), bench.stats.Readings) << room;
    }
}

// Three failed readings in a row lose the unit; fewer do not. Each failed
// reading is written, so the file shows how the unit was lost.
TEST(Qm5ctlLog, ThreeFailuresInARowEndTheRun) {
    struct Case {
        std::string Pattern; // per reading: o ok, s silent, p partial
        LogEnd End;
        std::size_t Lines;
    } cases[] = {
        {"ooooosss", LogEnd::UnitLost, 8},
        {"ssossossoo", LogEnd::Done, 10},
        {"opsoooo", LogEnd::Done, 7},
        {"ospssoo", LogEnd::UnitLost, 4},
    };
    for (const auto& c : cases) {
        Bench bench;
        bench.answer = [&](std::size_t k) {
            char kind = k < c.Pattern.size() ? c.Pattern[k] : 'o';
            if (kind == 'o')
                bench.serial.Deliver(2, "+12.345\r");
            else if (kind == 'p')
                bench.serial.Deliver(2, "+12");
        };
        EXPECT_EQ(bench.Run(Plan(100, c.Pattern.size())), c.End) << c.Pattern;
        EXPECT_EQ(bench.sink.All.size(), c.Lines + 1) << c.Pattern;
        auto status = bench.Field(3);
        for (std::size_t k = 0; k < status.size(); ++k) {
            const char* expected = c.Pattern[k] == 'o' ? "ok" : c.Pattern[k] == 's' ? "timeout" : "garbled";
            EXPECT_EQ(status[k], expected) << c.Pattern << " reading " << k;
        }
    }
}

// The CSV is the record: whatever came is written escaped and quoted, the
// status says whether it was whole text, and only numbers count as values.
TEST(Qm5ctlLog, HostileRepliesAreRecordedEscapedWithTheirStatus) {
    struct Case {
        std::string Reply; // as the unit sends it, line end included when it comes
        const char* Field;
        const char* Status;
    } cases[] = {
        {"+12.345\r", "+12.345", "ok"},
        {"+1,2345\r", "\"'+1,2345\"", "ok"},
        // A spreadsheet would run these as formulas: a ' makes them text,
        // and a ' of the unit's own gets one too, so one ' always goes.
        {"=1+2345\r", "'=1+2345", "ok"},
        {"@SUM(1)\r", "'@SUM(1)", "ok"},
        {"-1-2-34\r", "'-1-2-34", "ok"},
        {"'=12345\r", "''=12345", "ok"},
        {"-00.080\r", "-00.080", "ok"},
        {"+\t12345\r", "'+\\x0912345", "garbled"},
        {"\"1\"2\"3\"\r", "\"\"\"1\"\"2\"\"3\"\"\"", "ok"},
        {std::string("+1\0"
                     "2345\r",
                     8),
         "'+1\\x002345", "garbled"},
        {"+1\r2345\r", "'+1\\x0D2345", "garbled"},
        {std::string("\xFF\xE9"
                     "12.34\0",
                     8),
         "\\xFF\\xE912.34", "garbled"},
        {"+12", "+12", "garbled"},
        {"", "", "timeout"},
    };
    for (const auto& c : cases) {
        Bench bench;
        bench.answer = [&](std::size_t) {
            if (!c.Reply.empty())
                bench.serial.Deliver(2, c.Reply);
        };
        bench.Run(Plan(100, 1));
        ASSERT_EQ(bench.sink.All.size(), 2u);
        std::string line = bench.sink.All[1];
        std::string field = c.Field;
        EXPECT_NE(line.find("," + field + "," + c.Status), std::string::npos) << line;
        EXPECT_EQ(line.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << line;
        EXPECT_EQ(SplitCsvLine(line).value().size(), 4u) << line;
        EXPECT_EQ(bench.stats.Numeric,
                  std::string(c.Status) == "ok" && ParseReading(SplitCsvLine(line)->at(2)) ? 1u : 0u);
    }
}

TEST(Qm5ctlLog, PeaksAreLoggedInTheirOwnColumns) {
    Bench bench;
    ASSERT_EQ(bench.Run(Plan(100, 3, true)), LogEnd::Done);
    EXPECT_EQ(bench.sink.All[0], "time,seconds,value,max,min,status");
    EXPECT_NE(bench.sink.All[3].find(",0.200,+12.345,+13.000,+11.000,ok"), std::string::npos) << bench.sink.All[3];
    EXPECT_EQ(bench.serial.Sent, "M\rPP\rPM\rM\rPP\rPM\rM\rPP\rPM\r");
}

TEST(Qm5ctlLog, SummaryGivesTheNumbersOfTheRun) {
    Bench bench;
    bench.answer = [&](std::size_t k) {
        const char* replies[] = {"+01.500\r", "-02.500\r", "garbage\r", "", "+04.000\r"};
        if (*replies[k])
            bench.serial.Deliver(2, replies[k]);
    };
    bench.Run(Plan(100, 5));
    EXPECT_EQ(Summary(bench.stats), "5 readings, 1 failed (1 timeout, 0 garbled), 0 missed slots; values: min -02.500, "
                                    "max +04.000, mean +01.000 (3 numeric)")
        << "the figures as the unit writes them";
    std::string status = StatusLine(bench.stats, 60);
    EXPECT_LE(status.size(), 60u + 2 * 5); // each bar is three bytes of UTF-8 but one column
    EXPECT_NE(status.find("5 readings"), std::string::npos);
}

// A unit that goes away for a while, behind the connection seam: readings
// fail while it is away (at once when its port went with it, after the
// reply timeout when it only fell silent), reopening finds nothing until it
// is back, and each reading's value is its own number, so a row lost or
// doubled shows.
struct AwayUnit final : ReadingSource, UnitConnection {
    MemorySerial& serial;
    std::uint32_t start = MemorySerial::Now();
    std::uint32_t awayFrom = 0, awayUntil = 0; // ms since the start
    bool portGoes = true;
    std::string versionBack = "V1.0";
    bool refusePeakHold = false;
    std::vector<std::uint32_t> attempts; // when Reopen was called
    std::vector<std::string> calls;
    bool open = true;
    int readingNumber = 0;

    explicit AwayUnit(MemorySerial& s) : serial(s) {}
    std::uint32_t Since() const { return MemorySerial::Now() - start; }
    bool Away() const { return Since() >= awayFrom && Since() < awayUntil; }
    void Take(std::uint32_t ms) { serial.Pass(ms); }

    SlotReading Read(bool peak) override {
        EXPECT_TRUE(open) << "read from a closed port at " << Since();
        SlotReading reading;
        if (Away() || !open) {
            Take(portGoes ? 1 : 50);
            return reading;
        }
        Take(2);
        reading.Status = ReplyStatus::Ok;
        reading.Value = std::to_string(++readingNumber);
        if (peak)
            reading.Max = "+9", reading.Min = "-9";
        return reading;
    }
    bool PortGone() override { return open && portGoes && Away(); }
    void Close() override {
        calls.push_back("close");
        open = false;
    }
    std::optional<std::string> Reopen(std::string& failure) override {
        attempts.push_back(Since());
        calls.push_back("reopen");
        Take(30); // the connection check's exchanges
        if (Away()) {
            failure = portGoes ? "cannot open the port" : "no QM5 unit answers";
            return std::nullopt;
        }
        open = true;
        return versionBack;
    }
    bool StartPeakHold() override {
        calls.push_back("peak");
        return !refusePeakHold;
    }
};

struct ReconnectBench {
    MemorySerial serial;
    VirtualClock clock{serial};
    AwayUnit unit{serial};
    Lines sink;
    LogStats stats;
    struct Told final : LogProgress {
        std::vector<std::string> Events;
        void Reading(const LogStats&) override {}
        void Event(const std::string& text) override { Events.push_back(text); }
    } told;

    LogEnd Run(LogPlan plan) {
        plan.Reconnect = true;
        if (plan.VersionText.empty())
            plan.VersionText = "V1.0";
        return RunLog(plan, unit, clock, sink, stats, &told, &unit);
    }
    std::vector<std::string> Row(std::size_t i) const { return SplitCsvLine(sink.All.at(i)).value(); }
    // The rows (header left out) with the given status.
    std::vector<std::vector<std::string>> Rows(const std::string& status) const {
        std::vector<std::vector<std::string>> rows;
        for (std::size_t i = 1; i < sink.All.size(); ++i)
            if (Row(i).back() == status)
                rows.push_back(Row(i));
        return rows;
    }
};

std::string SecondsOf(std::uint64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%03u", unsigned(ms / 1000), unsigned(ms % 1000));
    return text;
}

// A unit away from 1.0 s to 3.5 s: every slot of the run has exactly one row
// in order, readings before and after, lost ones between, the readings
// numbered without a hole; the retries come a second apart from the loss,
// and the run resumes on the slot grid. A pulled adapter is looked for after
// its first failed reading, a silent unit after three.
TEST(Qm5ctlLogReconnect, AGapHasARowPerSlotAndTheRunResumesOnSchedule) {
    struct Case {
        bool PortGoes;
        std::size_t FailedRows; // readings written as failed before the loss
        std::uint32_t LostAt;   // ms since the start
        std::uint32_t BackAt;   // the attempt that finds the unit, plus its check
    } cases[] = {
        {true, 1, 1001, 4031},  // the failed reading at 1.000 s takes 1 ms
        {false, 3, 1450, 4480}, // three at 1.0, 1.2 and 1.4 s, 50 ms each
    };
    for (const auto& c : cases) {
        ReconnectBench bench;
        bench.unit.portGoes = c.PortGoes;
        bench.unit.awayFrom = 1000, bench.unit.awayUntil = 3500;
        const std::uint64_t count = 40;
        ASSERT_EQ(bench.Run(Plan(200, count)), LogEnd::Done) << c.PortGoes;

        std::vector<std::uint32_t> attempts = {c.LostAt + 1000, c.LostAt + 2000, c.LostAt + 3000};
        EXPECT_EQ(bench.unit.attempts, attempts) << c.PortGoes;
        // Every slot once, in order; the event row between at its own time.
        std::size_t slot = 0, readings = 0, failed = 0, lost = 0, events = 0;
        for (std::size_t i = 1; i < bench.sink.All.size(); ++i) {
            auto row = bench.Row(i);
            if (row[3] == "event") {
                ++events;
                EXPECT_EQ(row[2], "reconnected after " + SecondsOf(c.BackAt - c.LostAt) + " s");
                EXPECT_EQ(row[1], SecondsOf(c.BackAt));
                EXPECT_EQ(slot * 200, (c.BackAt + 199) / 200 * 200) << "resumes at the first slot ahead";
                continue;
            }
            EXPECT_EQ(row[1], SecondsOf(slot * 200)) << "row " << i;
            EXPECT_EQ(row[0], sys::FormatLocalTime(1714567387000 + std::int64_t(slot) * 200)) << "row " << i;
            if (row[3] == "ok") {
                EXPECT_EQ(row[2], std::to_string(++readings)) << "row " << i;
            } else if (row[3] == "timeout") {
                ++failed;
                EXPECT_EQ(lost, 0u) << "row " << i;
            } else {
                ++lost;
                EXPECT_EQ(row[3], "lost") << "row " << i;
                EXPECT_EQ(row[2], "") << "row " << i;
            }
            ++slot;
        }
        EXPECT_EQ(slot, count);
        EXPECT_EQ(events, 1u);
        EXPECT_EQ(failed, c.FailedRows);
        EXPECT_EQ(lost, (c.BackAt + 199) / 200 - (1000 / 200 + c.FailedRows));
        EXPECT_EQ(bench.stats.LostSlots, lost);
        EXPECT_EQ(bench.stats.Readings, readings + failed);
        EXPECT_EQ(bench.stats.Gaps, 1u);
        EXPECT_EQ(bench.stats.GapMs, c.BackAt - c.LostAt);
        EXPECT_EQ(bench.unit.calls.front(), "close");
        EXPECT_NE(Summary(bench.stats)
                      .find(", 1 gap without the unit (" + SecondsOf(c.BackAt - c.LostAt) + " s in all, " +
                            std::to_string(lost) + " slots lost)"),
                  std::string::npos)
            << Summary(bench.stats);
    }
}

// Without --reconnect a port that went away ends the run as before: after
// three failed readings, with the port left alone.
TEST(Qm5ctlLogReconnect, WithoutItALostUnitEndsTheRun) {
    ReconnectBench bench;
    bench.unit.awayFrom = 1000, bench.unit.awayUntil = 3500;
    EXPECT_EQ(RunLog(Plan(200, 40), bench.unit, bench.clock, bench.sink, bench.stats, &bench.told, &bench.unit),
              LogEnd::UnitLost);
    EXPECT_EQ(bench.stats.Readings, 8u);
    EXPECT_TRUE(bench.unit.calls.empty());
    EXPECT_EQ(bench.Rows("lost").size(), 0u);
}

// A long absence is waited for in sleeps of about a second, not in a busy
// loop, and the failure is told once, not every second.
TEST(Qm5ctlLogReconnect, TheWaitSleepsBetweenTries) {
    ReconnectBench bench;
    bench.unit.awayFrom = 1000, bench.unit.awayUntil = 601000;
    ASSERT_EQ(bench.Run(Plan(200, 3100)), LogEnd::Done);
    EXPECT_EQ(bench.unit.attempts.size(), 600u);
    EXPECT_LE(bench.clock.sleeps, 600u + bench.stats.Readings + 2); // one per try, one per slot read
    EXPECT_EQ(bench.Rows("lost").size(), 600000u / 200);
    std::vector<std::string> told = {"lost the unit (the port is gone); trying to reconnect once a second",
                                     "no unit yet: cannot open the port", "reconnected after 600.030 s"};
    EXPECT_EQ(bench.told.Events, told);
}

// The unit that comes back may be another one: the run says so and goes
// on, or ends with --same-unit. With --peak, peak hold is started again on
// the unit that goes on, and the rows say the held peaks start afresh; a
// unit that refuses it is not back yet.
TEST(Qm5ctlLogReconnect, TheUnitThatComesBackIsCheckedAndItsPeakHoldRestarted) {
    struct Case {
        std::string VersionBack;
        bool SameUnit, Peak, RefusePeakHold;
        LogEnd End;
        std::vector<std::string> Events;
        std::vector<std::string> Calls; // after the three tries that find it away, then back
    } cases[] = {
        {"V1.0", false, false, false, LogEnd::Done, {"reconnected after 3.030 s"}, {}},
        {"V2.0",
         false,
         false,
         false,
         LogEnd::Done,
         {"reconnected after 3.030 s", "unit changed: version V2.0, was V1.0"},
         {}},
        {"V2.0",
         true,
         true,
         false,
         LogEnd::UnitChanged,
         {"reconnected after 3.030 s", "unit changed: version V2.0, was V1.0"},
         {}},
        {"V1.0",
         false,
         true,
         false,
         LogEnd::Done,
         {"reconnected after 3.030 s", "peak hold restarted: the held peaks start afresh"},
         {"peak"}},
        {"V1.0",
         false,
         true,
         true,
         LogEnd::Done,
         {"reconnected after 4.030 s", "peak hold restarted: the held peaks start afresh"},
         {"peak", "close", "reopen", "peak"}},
    };
    for (const auto& c : cases) {
        ReconnectBench bench;
        bench.unit.awayFrom = 1000, bench.unit.awayUntil = 3500;
        bench.unit.versionBack = c.VersionBack;
        bench.unit.refusePeakHold = c.RefusePeakHold;
        if (c.RefusePeakHold) // refuses the first time only
            bench.serial.RunAfter(4100, [&] { bench.unit.refusePeakHold = false; });
        LogPlan plan = Plan(200, 40, c.Peak);
        plan.SameUnit = c.SameUnit;
        ASSERT_EQ(bench.Run(plan), c.End) << c.VersionBack << c.SameUnit << c.Peak;
        auto events = bench.Rows("event");
        std::vector<std::string> what;
        for (const auto& row : events) {
            what.push_back(row[2]);
            EXPECT_EQ(row.size(), c.Peak ? 6u : 4u);
        }
        EXPECT_EQ(what, c.Events) << c.VersionBack << c.SameUnit << c.Peak;
        std::vector<std::string> calls = {"close", "reopen", "close", "reopen", "close", "reopen"};
        calls.insert(calls.end(), c.Calls.begin(), c.Calls.end());
        EXPECT_EQ(bench.unit.calls, calls) << c.VersionBack << c.SameUnit << c.Peak;
        // Ended: the event is the file's last row; going on: all 40 slots.
        if (c.End == LogEnd::UnitChanged) {
            EXPECT_EQ(bench.Row(bench.sink.All.size() - 1).back(), "event");
        } else {
            EXPECT_EQ(bench.sink.All.size(), 1 + 40 + c.Events.size());
        }
    }
}

// Ctrl+C while the unit is away ends the run at once, as a stop does
// otherwise: the slots that passed are in the file, the gap in the numbers.
TEST(Qm5ctlLogReconnect, AStopDuringTheWaitEndsTheRunWithTheGapWritten) {
    ReconnectBench bench;
    bench.unit.awayFrom = 1000, bench.unit.awayUntil = 100000;
    bench.clock.stopAfterMs = 2500;
    LogPlan plan = Plan(200, 0);
    plan.Count.reset();
    ASSERT_EQ(bench.Run(plan), LogEnd::Stopped);
    EXPECT_EQ(MemorySerial::Now() - bench.unit.start, 2500u);
    EXPECT_EQ(bench.unit.attempts, (std::vector<std::uint32_t>{2001}));
    // Slots 6 to 12 (1.2 s to 2.4 s) passed while the unit was away.
    auto lost = bench.Rows("lost");
    ASSERT_EQ(lost.size(), 7u);
    EXPECT_EQ(lost.back()[1], "2.400");
    EXPECT_EQ(bench.stats.GapMs, 2500u - 1001u);
    EXPECT_EQ(bench.stats.Readings, 6u);
}

// Through a real link on the in-memory port: an adapter pulled while
// measuring is found gone at the first failed reading, the port is closed,
// and opened and checked again once the adapter is back.
TEST(Qm5ctlLogReconnect, APulledAdapterIsFoundAgainThroughTheLink) {
    Bench bench;
    bench.serial.OnLine = [&](const std::string& line) {
        const std::map<std::string, std::string> replies = {
            {"M", "+12.345\r"}, {"?", "OK\r"}, {"U?", "QM5\r"}, {"V?", "V1.0\r"}};
        if (auto reply = replies.find(line); reply != replies.end())
            bench.serial.Deliver(2, reply->second);
    };
    bench.serial.HangUpAfter(1100);
    bench.serial.RunAfter(2500, [&] { bench.serial.HungUp = false; });
    UnitReadings readings(bench.link);
    LinkConnection connection(bench.link);
    LogPlan plan = Plan(200, 25);
    plan.Reconnect = true;
    plan.VersionText = "V1.0";
    ASSERT_EQ(RunLog(plan, readings, bench.clock, bench.sink, bench.stats, nullptr, &connection), LogEnd::Done);
    auto status = bench.Field(3);
    ASSERT_GE(status.size(), 8u);
    EXPECT_EQ(status[5], "ok");
    EXPECT_EQ(status[6], "timeout"); // 1.2 s, the first after the hang-up
    EXPECT_EQ(status[7], "lost");
    EXPECT_EQ(bench.stats.Gaps, 1u);
    EXPECT_EQ(bench.stats.Timeouts, 1u);
    EXPECT_EQ(std::count(status.begin(), status.end(), "event"), 1);
    EXPECT_EQ(status.back(), "ok");
    EXPECT_TRUE(bench.serial.OpenNow());
}

// The rows of a gap mark failures at their slot times; the row that says
// the unit is back is no point of the picture.
TEST(Qm5ctlLog, AGapShowsAsLostSlotsAndItsEventIsNoReading) {
    std::string text = LogHeader(false) + "\n";
    SlotReading ok{ReplyStatus::Ok, "+12.000", "", ""};
    text += LogLine(ok, 0, 0, false) + "\n";
    text += LogLostLine(200, 200, false) + "\n";
    text += LogEventLine("reconnected after 0.250 s", 251, 251, false) + "\n";
    text += LogLine(ok, 400, 400, false) + "\n";
    std::istringstream in(text);
    LoggedRun run;
    std::string error;
    ASSERT_TRUE(ReadLog(in, run, error)) << error;
    EXPECT_EQ(run.Seconds, (std::vector<double>{0, 0.2, 0.4}));
    EXPECT_EQ(run.Failed, (std::vector<bool>{false, true, false}));
    EXPECT_EQ(run.SkippedLines, 0u);
}

} // namespace
