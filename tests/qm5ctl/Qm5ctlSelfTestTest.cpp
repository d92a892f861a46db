// The self-test on the in-memory port's virtual clock: its figures are the
// exchanges and ticks as they ran, every figure is judged against the
// program's limits at their edges, and each failure gives its exit status.
#include <gtest/gtest.h>

#include "Lines.h"
#include "MemorySerial.h"
#include "qm5ctl/Options.h"
#include "qm5ctl/SelfTest.h"

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace qm5ctl;
using rig::MemorySerial;

using rig::Lines;

// The line that begins with `label`, empty when there is none.
std::string LineOf(const std::string& text, const std::string& label) {
    for (const std::string& line : Lines(text))
        if (line.rfind(label, 0) == 0)
            return line;
    return "";
}

// The system on the port's virtual clock: ticks at the times `tickAt(k)`
// gives (k from 1, virtual ms after the timer started; the period's
// multiples unless changed), a tick that is due while the last one still
// runs comes as soon as that one ends.
class VirtualSystem final : public SelfTestSystem {
public:
    explicit VirtualSystem(MemorySerial& serial) : serial_(serial) {}
    std::function<std::uint32_t(unsigned k)> tickAt;
    unsigned resolutionAsked = 0;

    // The port's counter wraps on purpose during every run; this clock, as a
    // system's, does not.
    std::uint64_t Micros() override {
        const std::uint32_t now = MemorySerial::Now();
        elapsedMs_ += now - lastMs_;
        lastMs_ = now;
        return elapsedMs_ * 1000;
    }
    void RunTicks(std::uint32_t periodMs, unsigned ticks, const std::function<void()>& onTick) override {
        const std::uint32_t start = MemorySerial::Now();
        for (unsigned k = 1; k <= ticks; ++k) {
            const std::uint32_t at = tickAt ? tickAt(k) : k * periodMs;
            if (at > 2 * periodMs * ticks)
                break; // a timer that stopped: the wait gives up
            while (std::int32_t(start + at - MemorySerial::Now()) > 0)
                serial_.Pass(start + at - MemorySerial::Now());
            onTick();
        }
    }
    std::string TimerResolution() override {
        ++resolutionAsked;
        return "virtual timer";
    }
    std::string Version() override { return "virtual system"; }

private:
    MemorySerial& serial_;
    std::uint32_t lastMs_ = MemorySerial::Now();
    std::uint64_t elapsedMs_ = 0;
};

// A QM5 on the in-memory port: "M" number k (from 0) is answered after
// `readingDelay(k)` ms, or not at all for a delay of 0.
struct Bench {
    MemorySerial serial;
    VirtualSystem system{serial};
    UnitLink link{"/dev/memory", br115200};
    std::string identity = "QM5";
    std::uint32_t frequencyDelay = 1;
    std::function<std::uint32_t(unsigned k)> readingDelay = [](unsigned) { return 2u; };
    unsigned readings = 0;
    std::function<bool()> openSecond = [] {
        UnitLink second("/dev/memory", br115200);
        return second.Open();
    };

    Bench() {
        serial.OnLine = [this](const std::string& line) {
            if (line == "?")
                serial.Deliver(1, "OK\r");
            else if (line == "U?")
                serial.Deliver(1, identity + "\r");
            else if (line == "V?")
                serial.Deliver(1, "1.00\r");
            else if (line == "F?")
                serial.Deliver(frequencyDelay, "F5\r");
            else if (line == "M")
                if (std::uint32_t delay = readingDelay(readings++))
                    serial.Deliver(delay, "+12.345\r");
        };
    }
    SelfTestFigures Measure() { return MeasureSelfTest(link, "COM3", openSecond, system); }
};

TEST(Qm5ctlSelfTest, FiguresAreTheExchangesAndTicksAsTheyRan) {
    Bench bench;
    // Three of the 200 readings at 30 ms: the nearest-rank p99 of 200 is the
    // 198th, so it is one of them; two would leave it at 2 ms.
    bench.readingDelay = [](unsigned k) { return k == 7 || k == 70 || k == 170 ? 30u : 2u; };
    // Tick 10 comes 30 ms late: one period of 230 ms and one of 170 ms.
    bench.system.tickAt = [](unsigned k) { return k * 200 + (k == 10 ? 30 : 0); };
    const SelfTestFigures figures = bench.Measure();

    ASSERT_FALSE(figures.OpenFailure);
    ASSERT_FALSE(figures.CheckFailure) << *figures.CheckFailure;
    EXPECT_EQ(figures.VersionText, "1.00");
    EXPECT_EQ(figures.Frequency, "100Hz");
    EXPECT_EQ(figures.FrequencyMs, 1);
    ASSERT_EQ(figures.ExchangeMs.size(), 200u);
    EXPECT_EQ(figures.ExchangeFailures, 0u);
    const Spread exchanges = SpreadOf(figures.ExchangeMs);
    EXPECT_EQ(exchanges.Median, 2);
    EXPECT_EQ(exchanges.P99, 30);
    EXPECT_EQ(exchanges.Max, 30);
    EXPECT_TRUE(figures.SecondOpenRefused);
    EXPECT_EQ(figures.Ticks, 50u);
    EXPECT_EQ(figures.TickReadingFailures, 0u);
    EXPECT_EQ(bench.readings, 250u) << "200 exchanges and a reading at each of the 50 ticks";
    ASSERT_EQ(figures.TickPeriodsMs.size(), 49u);
    EXPECT_EQ(figures.TickPeriodsMs[8], 230);
    EXPECT_EQ(figures.TickPeriodsMs[9], 170);
    EXPECT_EQ(SpreadOf(figures.TickPeriodsMs).Median, 200);
    EXPECT_EQ(bench.system.resolutionAsked, 1u) << "once, while the timer runs";

    const SelfTestReport report = JudgeSelfTest(figures, "qm5ctl selftest");
    EXPECT_EQ(report.ExitStatus, 0) << report.Text;
    EXPECT_EQ(Lines(report.Text),
              (std::vector<std::string>{
                  "qm5ctl selftest",
                  "system:     virtual system",
                  "timer:      virtual timer",
                  "port:       COM3",
                  "connection: ok    QM5 \"1.00\", frequency 100Hz read in 1.00 ms (limit 100 ms)",
                  "exchanges:  ok    200 of 200 readings answered; round trip median 2.00 ms, p99 30.00 ms, max "
                  "30.00 ms (limit 50 ms)",
                  "ticks:      ok    50 of 50 at 200 ms, 0 readings failed; period median 200.00 ms, worst 230.00 ms "
                  "(limits 200 \xC2\xB1"
                  "1 and \xC2\xB1"
                  "50 ms)",
                  "exclusive:  ok    a second open of the port was refused while it was held",
                  "result:     ok    every figure within the program's limits",
              }));
}

// A unit or a timer that fails shows in its own line and in the exit status,
// and the run ends, with nothing left waiting, however early it failed.
TEST(Qm5ctlSelfTest, FailuresOnThePortShowInTheirLineAndTheExitStatus) {
    struct Case {
        const char* name;
        std::function<void(Bench&)> arrange;
        std::vector<std::string> failed;
        int exitStatus;
        unsigned readings; // "M" lines the unit saw
    };
    const std::vector<Case> cases = {
        {"no device", [](Bench& b) { b.serial.Present = false; }, {"connection"}, 3, 0},
        {"another unit", [](Bench& b) { b.identity = "QM4"; }, {"connection"}, 1, 0},
        {"frequency past 100 ms", [](Bench& b) { b.frequencyDelay = 120; }, {"connection"}, 1, 0},
        {"frequency at 75 ms", [](Bench& b) { b.frequencyDelay = 75; }, {}, 0, 250},
        {"a reading at 60 ms",
         [](Bench& b) { b.readingDelay = [](unsigned k) { return k == 5 ? 60u : 2u; }; },
         {"exchanges"},
         1,
         250},
        {"silent from the first tick",
         [](Bench& b) { b.readingDelay = [](unsigned k) { return k < 200 ? 2u : 0u; }; },
         {"ticks"},
         1,
         250},
        {"a second open allowed", [](Bench& b) { b.openSecond = [] { return true; }; }, {"exclusive"}, 1, 250},
        {"timer stops after 20 ticks",
         [](Bench& b) { b.system.tickAt = [](unsigned k) { return k <= 20 ? k * 200 : 100000u; }; },
         {"ticks"},
         1,
         220},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        c.arrange(bench);
        const SelfTestFigures figures = bench.Measure();
        const SelfTestReport report = JudgeSelfTest(figures, "qm5ctl selftest");
        EXPECT_EQ(report.Failed, c.failed) << report.Text;
        EXPECT_EQ(report.ExitStatus, c.exitStatus) << report.Text;
        EXPECT_EQ(bench.readings, c.readings);
        EXPECT_EQ(bench.system.resolutionAsked, 1u);
        EXPECT_EQ(LineOf(report.Text, "result:").substr(12, 4), c.failed.empty() ? "ok  " : "FAIL");
        if (c.readings == 0) {
            EXPECT_EQ(LineOf(report.Text, "ticks:"), "ticks:      --    not run");
        }
    }
}

// Each limit at its edge: inside it passes, just outside it fails.
TEST(Qm5ctlSelfTest, EachFigureIsJudgedAgainstTheProgramsLimit) {
    SelfTestFigures good;
    good.System = "system", good.Timer = "timer", good.Port = "COM3";
    good.VersionText = "1.00", good.Frequency = "100Hz", good.FrequencyMs = 1;
    good.Measured = true;
    good.ExchangeMs.assign(200, 1.0);
    good.Ticks = 50;
    good.TickPeriodsMs.assign(49, 200.0);
    good.SecondOpenRefused = true;

    struct Case {
        const char* name;
        std::function<void(SelfTestFigures&)> change;
        const char* failed; // nullptr: within the limits
    };
    const std::vector<Case> cases = {
        {"as expected", [](SelfTestFigures&) {}, nullptr},
        // The driver judged each exchange in time, counting whole
        // milliseconds after the send; its round trip may lie a little beyond.
        {"a round trip of 51 ms taken in time", [](SelfTestFigures& f) { f.ExchangeMs[3] = 51; }, nullptr},
        {"one exchange failed", [](SelfTestFigures& f) { f.ExchangeFailures = 1; }, "exchanges"},
        {"fewer exchanges", [](SelfTestFigures& f) { f.ExchangeMs.pop_back(); }, "exchanges"},
        // SetTimer's rounding to the 15.6 ms system tick gives about 203 ms.
        {"median period 203 ms", [](SelfTestFigures& f) { f.TickPeriodsMs.assign(49, 203.0); }, "ticks"},
        {"median period 201 ms", [](SelfTestFigures& f) { f.TickPeriodsMs.assign(49, 201.0); }, nullptr},
        {"median period 198.9 ms", [](SelfTestFigures& f) { f.TickPeriodsMs.assign(49, 198.9); }, "ticks"},
        {"a period of 250 ms", [](SelfTestFigures& f) { f.TickPeriodsMs[5] = 250; }, nullptr},
        {"a period of 250.01 ms", [](SelfTestFigures& f) { f.TickPeriodsMs[5] = 250.01; }, "ticks"},
        {"a period of 149.99 ms", [](SelfTestFigures& f) { f.TickPeriodsMs[5] = 149.99; }, "ticks"},
        {"a dropped tick", [](SelfTestFigures& f) { f.TickPeriodsMs[5] = 400, f.Ticks = 49; }, "ticks"},
        {"a reading at a tick failed", [](SelfTestFigures& f) { f.TickReadingFailures = 1; }, "ticks"},
        {"no ticks", [](SelfTestFigures& f) { f.Ticks = 0, f.TickPeriodsMs.clear(); }, "ticks"},
        {"second open allowed", [](SelfTestFigures& f) { f.SecondOpenRefused = false; }, "exclusive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SelfTestFigures figures = good;
        c.change(figures);
        const SelfTestReport report = JudgeSelfTest(figures, "heading");
        EXPECT_EQ(report.Failed, c.failed ? std::vector<std::string>{c.failed} : std::vector<std::string>{})
            << report.Text;
        EXPECT_EQ(report.ExitStatus, c.failed ? 1 : 0);
    }
}

// A network server that holds replies back is named with the option that
// stops it, without failing the run; a local port's slow round trip is not.
TEST(Qm5ctlSelfTest, AServerThatBatchesRepliesIsNamed) {
    SelfTestFigures figures;
    figures.Measured = true;
    figures.ExchangeMs.assign(200, 3.4);
    figures.Ticks = 50;
    figures.TickPeriodsMs.assign(49, 200.0);
    figures.SecondOpenRefused = true;
    for (bool network : {false, true}) {
        for (double median : {1.9, 3.4}) {
            SCOPED_TRACE(std::string(network ? "network" : "local") + " port, median " + std::to_string(median));
            figures.Network = network;
            figures.ExchangeMs.assign(200, median);
            const SelfTestReport report = JudgeSelfTest(figures, "heading");
            EXPECT_EQ(report.Text.find("chardelay: false") != std::string::npos, network && median > 2) << report.Text;
            EXPECT_EQ(report.ExitStatus, 0) << report.Text;
        }
    }
}

TEST(Qm5ctlSelfTest, SpreadTakesTheMedianAndTheNearestRank) {
    struct Case {
        std::vector<double> values;
        double median, p99, max;
    };
    std::vector<double> hundred;
    for (int i = 1; i <= 100; ++i)
        hundred.push_back(i);
    const std::vector<Case> cases = {
        {{}, 0, 0, 0},
        {{7}, 7, 7, 7},
        {{4, 1, 3, 2}, 2.5, 4, 4},
        {hundred, 50.5, 99, 100},
    };
    for (const Case& c : cases) {
        const Spread spread = SpreadOf(c.values);
        EXPECT_EQ(spread.Median, c.median);
        EXPECT_EQ(spread.P99, c.p99);
        EXPECT_EQ(spread.Max, c.max);
    }
}

TEST(Qm5ctlSelfTest, TakesThePortAndTheRateAndNothingElse) {
    auto selftest = ParseCommandLine({"selftest", "--port", "COM12", "--baud", "38400"});
    ASSERT_TRUE(selftest.Options) << selftest.Error;
    EXPECT_EQ(selftest.Options->Command, CommandKind::SelfTest);
    EXPECT_EQ(selftest.Options->Port, "COM12");
    EXPECT_EQ(selftest.Options->Baud, br38400);
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"selftest", "COM3"}, {"selftest", "--count", "3"}, {"selftest", "--peak"}, {"selftest", "-o", "x"}})
        EXPECT_FALSE(ParseCommandLine(bad).Options) << bad[1];
}

} // namespace
