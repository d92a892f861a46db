#pragma once
// qm5ctl selftest: the figures that tell whether this PC runs QM5 Demo as
// it should, measured on the program's own driver, exchanges and timer and
// judged against the program's own limits, as a short report that can be
// pasted into a bug report.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "UnitLink.h"

namespace qm5ctl {

// What the self-test takes from the system, one implementation per system
// (SelfTestLinux.cpp, SelfTestWin32.cpp); the tests give a virtual one.
class SelfTestSystem {
public:
    virtual ~SelfTestSystem() = default;
    // Microseconds of a monotonic clock.
    virtual std::uint64_t Micros() = 0;
    // Runs `onTick` `ticks` times, every `periodMs`, on the timer the window
    // polls the unit with; gives up once twice the time for them has passed.
    virtual void RunTicks(std::uint32_t periodMs, unsigned ticks, const std::function<void()>& onTick) = 0;
    // The timer and the system timer resolution in force, in words.
    virtual std::string TimerResolution() = 0;
    // The system's name and version, in words.
    virtual std::string Version() = 0;
};
std::unique_ptr<SelfTestSystem> MakeSelfTestSystem();

// The program's own limits: every exchange within its reply limit, the
// poll timer's period of 200 ms kept to the millisecond in the median, and
// no period further from it than one reply limit (a dropped tick is).
namespace selftest {
inline constexpr unsigned Exchanges = 200;
inline constexpr unsigned ReadingLimitMs = UnitCommand(ucValue).TimeoutMs;           // and every exchange of the check
inline constexpr unsigned FrequencyLimitMs = UnitCommand(ucReadFrequency).TimeoutMs; // at each start of measuring
inline constexpr std::uint32_t TickPeriodMs = kPollIntervalMs;
inline constexpr unsigned Ticks = 50; // 10 s
inline constexpr double MedianToleranceMs = 1;
inline constexpr double WorstToleranceMs = 50;
// A network server whose round trip's median is longer holds replies back
// (ser2net's chardelay): the report says how to set it up.
inline constexpr double BatchingServerMs = 2;
} // namespace selftest

// What was measured. Times in milliseconds.
struct SelfTestFigures {
    std::string System, Timer, Port;
    bool Network = false; // the port is served over the network
    std::optional<std::string> OpenFailure;  // the port did not open: why
    std::optional<std::string> CheckFailure; // the unit failed the connection check: how
    std::string VersionText, Frequency;
    double FrequencyMs = 0;
    bool Measured = false; // the exchanges, ticks and second open below ran
    std::vector<double> ExchangeMs;
    unsigned ExchangeFailures = 0;
    unsigned Ticks = 0, TickReadingFailures = 0;
    std::vector<double> TickPeriodsMs; // between successive ticks
    bool SecondOpenRefused = false;
};

// Measures: opens `link`, checks the unit, reads its frequency, makes the
// exchanges, opens the port a second time through `openSecond` while
// `link` holds it (true: that open succeeded), and runs the ticks with a
// reading each. `port` names the port in the report.
SelfTestFigures MeasureSelfTest(UnitLink& link, const std::string& port, const std::function<bool()>& openSecond,
                                SelfTestSystem& system);

// The median, 99th percentile (nearest rank) and largest of `values`; all 0
// for none.
struct Spread {
    double Median = 0, P99 = 0, Max = 0;
};
Spread SpreadOf(std::vector<double> values);

// The figures judged: the report's text (its first line names the program
// and `heading`) and the exit status: 0 every figure within the limits, 1 one
// is not or the unit failed its check, 3 the port did not open.
struct SelfTestReport {
    std::string Text;
    std::vector<std::string> Failed; // the labels of the lines outside the limits
    int ExitStatus = 0;
};
SelfTestReport JudgeSelfTest(const SelfTestFigures& figures, const std::string& heading);

// qm5ctl selftest on `port` at `baud`: measures, prints the report on
// standard output and returns its exit status.
int SelfTestCommand(const std::string& port, TBaudRate baud, const std::string& programVersion);

} // namespace qm5ctl
