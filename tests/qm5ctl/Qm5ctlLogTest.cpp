// The logger on the in-memory port's virtual clock: the schedule keeps to
// absolute slots whatever the exchanges take, skips and counts the slots a
// reading ran into, writes hostile replies safely and gives up on a unit
// that stopped answering.
#include <gtest/gtest.h>

#include "MemorySerial.h"
#include "qm5ctl/Logger.h"
#include "qm5ctl/ReplyFormat.h"
#include "qm5ctl/System.h"

#include <functional>
#include <random>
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
        while (std::int32_t(due - MemorySerial::Now()) > 0)
            serial_.WaitForInput(1, due - MemorySerial::Now());
        return true;
    }
    bool StopRequested() override { return stopAt && *stopAt <= readings; }
    std::optional<std::size_t> stopAt;
    std::size_t readings = 0;

private:
    MemorySerial& serial_;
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
    EXPECT_EQ(Summary(bench.stats), "5 readings, 1 failed (1 timeout, 0 garbled), 0 missed slots; values: min -2.500, "
                                    "max +4.000, mean +1.000 (3 numeric)");
    std::string status = StatusLine(bench.stats, 60);
    EXPECT_LE(status.size(), 60u + 2 * 5); // each bar is three bytes of UTF-8 but one column
    EXPECT_NE(status.find("5 readings"), std::string::npos);
}

} // namespace
