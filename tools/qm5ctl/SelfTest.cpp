/*
 * Measures how well this machine, the port and the unit keep time, and judges the figures against
 * fixed limits. SelfTestCommand runs the two halves in turn: MeasureSelfTest talks to the unit and
 * the clock and fills a SelfTestFigures, noting why if it stops early; JudgeSelfTest works from
 * that record alone and gives the text and the exit status. The halves agree through the optional
 * failures and Measured, which say how far the measuring got.
 */
#include "SelfTest.h"
#include "Options.h"
#include "ReplyFormat.h"
#include "System.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qm5ctl {
namespace {

using namespace selftest;

std::string Ms(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f ms", ms);
    return text;
}

// %g drops trailing zeros, so 50.0 prints as "50" and 2.5 as "2.5".
std::string Whole(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", ms);
    return text;
}

// The period that lies furthest from the poll timer's own.
double WorstPeriod(const std::vector<double>& periods) {
    // For 200, 203 and 195 the result is 195, which a plain maximum would miss. On a tie the
    // earlier period stays.
    double worst = periods.empty() ? 0 : periods.front();
    for (double period : periods)
        if (std::fabs(period - TickPeriodMs) > std::fabs(worst - TickPeriodMs))
            worst = period;
    return worst;
}

} // namespace

// Takes a copy, so sorting leaves the caller's values in the order they were measured.
Spread SpreadOf(std::vector<double> values) {
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    // Nearest rank: the smallest value that at least 99 % of them do not exceed.
    const std::size_t rank = (99 * n + 99) / 100;
    // `rank` counts from 1, hence the - 1. For 200 values it is (19800 + 99) / 100 = 198, so two
    // values may lie above it; for a single value it is 1. It does not exceed n, so the index
    // stays in range.
    return {median, values[rank - 1], values.back()};
}

// Each early return leaves Measured false and records a failure, and Timer is filled on every
// path. The order matters: the port must be open for the exchanges and still held when
// `openSecond` tries it.
SelfTestFigures MeasureSelfTest(UnitLink& link, const std::string& port, const std::function<bool()>& openSecond,
                                SelfTestSystem& system) {
    SelfTestFigures figures;
    figures.System = system.Version();
    figures.Port = port;
    figures.Network = link.Name().IsNetwork();
    auto sinceMs = [&](std::uint64_t start) { return double(system.Micros() - start) / 1000.0; };

    if (!link.Open()) {
        figures.OpenFailure = link.OpenFailure();
        figures.Timer = system.TimerResolution();
        return figures;
    }
    std::string failure;
    if (!link.Check(figures.VersionText, failure)) {
        figures.CheckFailure = failure;
        figures.Timer = system.TimerResolution();
        return figures;
    }
    // The frequency read with which each start of measuring begins.
    std::uint64_t start = system.Micros();
    Reply frequency = link.Query(ucReadFrequency);
    figures.FrequencyMs = sinceMs(start);
    // The bytes of an incomplete reply are not looked up. Without a position the run ends as a
    // failed check, so JudgeSelfTest reports it on the connection line.
    auto position = frequency.Complete ? FrequencyPositionOfReply(frequency.Bytes) : std::nullopt;
    if (!position) {
        figures.CheckFailure = "no frequency (the unit answered \"F?\" with \"" + EscapeBytes(frequency.Bytes) +
                               "\", " + StatusName(frequency.Status) + ")";
        figures.Timer = system.TimerResolution();
        return figures;
    }
    figures.Frequency = kUnitFrequencies[*position].Name;
    figures.Measured = true;

    for (unsigned i = 0; i < Exchanges; ++i) {
        start = system.Micros();
        Reply reading = link.Query(ucValue);
        // The time is kept for failed readings too, so a timeout shows in the spread.
        // ExchangeFailures is therefore a part of the size of ExchangeMs, not an addition to it.
        figures.ExchangeMs.push_back(sinceMs(start));
        if (reading.Status != ReplyStatus::Ok)
            ++figures.ExchangeFailures;
    }

    figures.SecondOpenRefused = !openSecond();

    // The window's measuring: a reading at every tick. The resolution is
    // asked for while the timer runs, since running it may raise it.
    std::vector<std::uint64_t> tickTimes;
    system.RunTicks(TickPeriodMs, Ticks, [&] {
        // Stamped before the reading, so the time does not include this tick's own exchange.
        tickTimes.push_back(system.Micros());
        if (tickTimes.size() == 1)
            figures.Timer = system.TimerResolution();
        if (link.Query(ucValue).Status != ReplyStatus::Ok)
            ++figures.TickReadingFailures;
    });
    // The callback asks for the resolution at its first call; with no tick at all, the timer line
    // would be empty without this.
    if (tickTimes.empty())
        figures.Timer = system.TimerResolution();
    figures.Ticks = unsigned(tickTimes.size());
    // 50 ticks give 49 periods. Starting at 1 also means that no tick or a single one gives none.
    for (std::size_t i = 1; i < tickTimes.size(); ++i)
        figures.TickPeriodsMs.push_back(double(tickTimes[i] - tickTimes[i - 1]) / 1000.0);
    return figures;
}

SelfTestReport JudgeSelfTest(const SelfTestFigures& figures, const std::string& heading) {
    SelfTestReport report;
    std::string& text = report.Text;
    // Pads the label to 12 columns. A label must not be longer, since the unsigned subtraction
    // would wrap to a huge count; "connection:" with its 11 characters gets one blank.
    auto info = [&](const char* label, const std::string& line) {
        text += std::string(label) + std::string(12 - std::string(label).size(), ' ') + line + "\n";
    };
    // The colon is cut from the label for the list of failures, which the result line joins with
    // commas.
    auto judged = [&](const char* label, bool ok, const std::string& line) {
        info(label, (ok ? "ok    " : "FAIL  ") + line);
        if (!ok)
            report.Failed.push_back(std::string(label, std::string(label).size() - 1));
    };
    auto notRun = [&](const char* label) { info(label, "--    not run"); };

    text += heading + "\n";
    info("system:", figures.System);
    info("timer:", figures.Timer);
    info("port:", figures.Port);
    if (figures.OpenFailure) {
        judged("connection:", false, "the port does not open: " + *figures.OpenFailure);
        report.ExitStatus = 3;
    } else if (figures.CheckFailure) {
        judged("connection:", false, *figures.CheckFailure);
        report.ExitStatus = 1;
    } else {
        judged("connection:", true,
               "QM5 \"" + EscapeBytes(figures.VersionText) + "\", frequency " + figures.Frequency + " read in " +
                   Ms(figures.FrequencyMs) + " (limit " + std::to_string(FrequencyLimitMs) + " ms)");
    }

    if (figures.Measured) {
        const Spread exchanges = SpreadOf(figures.ExchangeMs);
        const std::size_t answered = figures.ExchangeMs.size() - figures.ExchangeFailures;
        // An exchange is within its limit when the driver took its reply in
        // time, as it counts time (whole milliseconds, after the send): the
        // round trips measured here may pass the limit by a fraction.
        judged("exchanges:", figures.ExchangeMs.size() == Exchanges && figures.ExchangeFailures == 0,
               std::to_string(answered) + " of " + std::to_string(figures.ExchangeMs.size()) +
                   " readings answered; round trip median " + Ms(exchanges.Median) + ", p99 " + Ms(exchanges.P99) +
                   ", max " + Ms(exchanges.Max) + " (limit " + std::to_string(ReadingLimitMs) + " ms)");
        // A note, not a judgement: it changes neither Failed nor the exit status.
        if (figures.Network && exchanges.Median > BatchingServerMs)
            info("server:", "note  the serial server holds replies back (round trip median over " +
                                Whole(BatchingServerMs) +
                                " ms); with ser2net, set 'chardelay: false' in the connection's options");

        const Spread periods = SpreadOf(figures.TickPeriodsMs);
        const double worst = WorstPeriod(figures.TickPeriodsMs);
        // The median shows a timer that runs off pace, the worst period a single slip. A median of
        // 200.4 ms is 0.4 off and passes, but a worst period of 251 ms is 51 off and fails the
        // line. Missing ticks and failed readings fail it too.
        judged("ticks:",
               figures.Ticks == Ticks && figures.TickReadingFailures == 0 && !figures.TickPeriodsMs.empty() &&
                   std::fabs(periods.Median - TickPeriodMs) <= MedianToleranceMs &&
                   std::fabs(worst - TickPeriodMs) <= WorstToleranceMs,
               std::to_string(figures.Ticks) + " of " + std::to_string(Ticks) + " at " + std::to_string(TickPeriodMs) +
                   " ms, " + std::to_string(figures.TickReadingFailures) + " readings failed; period median " +
                   Ms(periods.Median) + ", worst " + Ms(worst) + " (limits " + std::to_string(TickPeriodMs) +
                   " \xC2\xB1" + Whole(MedianToleranceMs) + " and \xC2\xB1" + Whole(WorstToleranceMs) + " ms)");

        judged("exclusive:", figures.SecondOpenRefused,
               figures.SecondOpenRefused ? "a second open of the port was refused while it was held"
                                         : "a second open of the port succeeded while it was held");
    } else {
        // These lines add nothing to Failed; when MeasureSelfTest stops early, the connection line
        // has already failed.
        notRun("exchanges:");
        notRun("ticks:");
        notRun("exclusive:");
    }

    if (report.Failed.empty()) {
        info("result:", "ok    every figure within the program's limits");
    } else {
        std::string names;
        for (const std::string& name : report.Failed)
            names += (names.empty() ? "" : ", ") + name;
        info("result:", "FAIL  " + names);
        // Keeps the 3 of a port that did not open; a failed limit turns 0 into 1.
        if (report.ExitStatus == 0)
            report.ExitStatus = 1;
    }
    return report;
}

int SelfTestCommand(const std::string& port, TBaudRate baud, const std::string& programVersion) {
    UnitLink link(port, baud);
    const std::string device = link.Device();
    const std::string where =
        (port == device ? port : port + " (" + device + ")") + ", " + std::to_string(BaudRateOf(baud)) + " bit/s";
    // Built before measuring, so the report carries the time of the start.
    const std::string heading = "qm5ctl " + programVersion + " selftest, " + sys::FormatLocalTime(sys::WallClockMs());
    std::unique_ptr<SelfTestSystem> system = MakeSelfTestSystem();
    const bool terminal = sys::StderrIsTerminal();
    // The progress text depends on stderr being a terminal, so a redirected one gets none of it.
    if (terminal)
        sys::ShowStatusLine("qm5ctl selftest: measuring on " + port + " for about 12 s ...");
    SelfTestFigures figures = MeasureSelfTest(
        link, where,
        [&] {
            // A separate link to the same port and rate. It is local to the callback, so it is
            // destroyed before the ticks begin.
            UnitLink second(port, baud);
            return second.Open();
        },
        *system);
    if (terminal)
        sys::ShowStatusLine("");
    const SelfTestReport report = JudgeSelfTest(figures, heading);
    // fputs rather than printf: the text includes what the unit sent, and a '%' in it must not be
    // read as a format.
    std::fputs(report.Text.c_str(), stdout);
    std::fflush(stdout);
    return report.ExitStatus;
}

} // namespace qm5ctl
