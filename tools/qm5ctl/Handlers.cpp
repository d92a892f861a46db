// qm5ctl: the QM5 unit from the command line, for scripts and data logging.
// One connection per run: open the port, check that a QM5 answers, carry
// out the command, close. See qm5ctl --help and the man page qm5ctl(1).
#include "Logger.h"
#include "Options.h"
#include "Plot.h"
#include "ReplyFormat.h"
#include "SelfTest.h"
#include "System.h"
#include "UnitLink.h"

#include "platform/Clock.h"
#include "ports/PortAssign.h"
#include "ports/PortMap.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace qm5ctl;

constexpr int ExitDone = 0, ExitUnit = 1, ExitUsage = 2, ExitPort = 3, ExitNothingLogged = 4;

constexpr const char* HelpText = R"(Usage: qm5ctl [--port COM3|DEVICE] [--baud 115200|38400] COMMAND [ARGUMENTS]
Operates a QM5 measuring unit on a serial port: the connection check, readings,
the unit's settings, and logging a measurement run to CSV.

Commands:
  check                         the connection check; prints the unit's version text
  value                         one reading
  peak                          the held maximum and minimum, tab-separated
  frequency [FREQ]              prints the measurement frequency, or sets it to
                                one of 5Hz 10Hz 20Hz 50Hz 60Hz 100Hz 200Hz 400Hz
                                800Hz 960Hz 1200Hz
  zero-shift on|off             switches the temporary zero shift on or off
  peak-hold start|stop|reset    starts, stops or resets peak hold
  log [OPTIONS]                 logs readings on a fixed schedule as CSV
  plot FILE.csv [--output FILE.svg]
                                draws a logged run as an SVG picture (by default
                                next to the log, with .svg for .csv)
  ports                         lists COM1 to COM20 and the devices they open
  selftest                      measures this PC against the program's limits
                                (exchanges, poll timer, exclusive port) and
                                prints a report for bug reports; about 12 s

Options:
  --port P         COM1..COM255 (on Linux through the port map, as in QM5
                   Demo), a device path such as /dev/ttyUSB0, or a port served
                   over the network, rfc2217://host:port; default COM3
  --baud R         115200 (default) or 38400
  -h, --help       this text
  --version        the program's version

Options of log:
  --interval T     time between readings, e.g. 200ms (default), 1s, 1m; the
                   shortest is the line time of one reading: 1ms at 115200,
                   3ms at 38400 (3ms and 9ms with --peak)
  --duration T     stop after this time, e.g. 30s, 10m, 2h, 1d
  --count N        stop after N readings
  --peak           also read the held maximum and minimum (start peak hold
                   first with 'qm5ctl peak-hold start')
  -o, --output F   write the CSV to F (default: standard output)
  --reconnect      a lost unit does not end the run: the port is closed and
                   opened and checked again once a second (the same COM
                   number, on Linux through the same port map entry) until a
                   QM5 answers, then the readings go on on their schedule
  --same-unit      with --reconnect: a unit that comes back with another
                   version text ends the run with exit status 1
Without --duration or --count, log runs until Ctrl+C. Readings are taken at
fixed times (start + k * interval); a reading that runs into the next slot
makes that slot be skipped and counted. Columns: time (local, ISO 8601 with
milliseconds), seconds since start, value, [max, min,] status (ok, timeout,
garbled). Each line goes to the disk as it is written. Three failed readings
in a row end the run with exit status 1. With --reconnect each slot that
passes while the unit is away has a row with status lost, and rows with
status event say in the value column what happened: reconnected, the unit
changed (another version text), peak hold restarted (with --peak it is
started again on the unit, and the held peaks start afresh). On a terminal
a status line shows the progress; at the end a summary is printed there.

Replies are written as the unit sent them: printable ASCII as it is, a
backslash doubled, every other byte as \xHH. In the CSV a reply that is no
number but begins with = + - @ (a formula to a spreadsheet) or ' gets a '
before it.

Exit status: 0 done (also when the reader of the output closed it, as in
'qm5ctl log | head'); 1 the unit did not answer as a QM5 (connection check
failed, command refused, unit lost during a log, with --same-unit another
unit back) or a selftest figure is outside the program's limits; 2 wrong
usage or a file that cannot be read or written; 3 the port cannot be opened; 4 a log was stopped before its
first reading (nothing written, an earlier file of that name left as it
was).
)";

void Error(const std::string& text) {
    sys::WriteStderr("qm5ctl: " + text + "\n");
}

// A file name as the system's file functions take it (UTF-8 within the
// program, UTF-16 on Windows).
std::filesystem::path PathOf(const std::string& name) {
    return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

using platform::PortLabel;

// Opens the port and checks the unit; the exit status on failure.
int Connect(const CommandLineOptions& options, UnitLink& link, std::string* versionText = nullptr) {
    const bool opened = link.Open();
    // A stop (caught while logging) ends a wait for a slow port at once: the
    // user's doing, not the port's.
    if (!opened && sys::StopRequested()) {
        Error("stopped before the first reading: nothing logged");
        return ExitNothingLogged;
    }
    // Named after the open, which first gives a new adapter its COM number.
    std::string device = link.Device();
    if (!opened) {
        Error(link.OpenFailureLine());
        return ExitPort;
    }
    std::string version, failure;
    if (!link.Check(version, failure)) {
        Error(PortLabel(options.Port, device) + ": " + failure);
        return ExitUnit;
    }
    if (versionText)
        *versionText = version;
    return ExitDone;
}

// The live status line on standard error, at most a few updates a second,
// when that is a terminal; what happens to the unit, in any case.
class TerminalStatus final : public LogProgress {
public:
    explicit TerminalStatus(bool terminal) : terminal_(terminal) {}
    void Reading(const LogStats& stats) override {
        if (!terminal_)
            return;
        std::uint32_t now = platform::GetTickCount();
        if (shown_ && std::uint32_t(now - lastShown_) < 200)
            return;
        lastShown_ = now, shown_ = true;
        sys::ShowStatusLine(StatusLine(stats, sys::StderrColumns()));
    }
    void Event(const std::string& text) override {
        Clear();
        Error(text);
    }
    // Clears the line; the next reading shows it again at once.
    void Clear() {
        if (shown_)
            sys::ShowStatusLine("");
        shown_ = false;
    }

private:
    const bool terminal_;
    std::uint32_t lastShown_ = 0;
    bool shown_ = false;
};

class SystemClock final : public LogClock {
public:
    std::uint32_t Ticks() override { return platform::GetTickCount(); }
    bool SleepUntil(std::uint32_t due) override {
        for (;;) {
            std::int32_t left = std::int32_t(due - platform::GetTickCount());
            if (left <= 0)
                return !sys::StopRequested();
            if (!sys::SleepUnlessStopped(std::uint32_t(left)))
                return false;
        }
    }
    bool StopRequested() override { return sys::StopRequested(); }
};

// Makes the file with its first line, so that a run stopped before its
// first reading leaves an earlier file of that name as it was.
class FileSink final : public LogSink {
public:
    FileSink(sys::OutputFile& file, std::string name, TerminalStatus* status)
        : file_(file), name_(std::move(name)), status_(status) {}
    bool WriteLine(const std::string& line) override {
        if (!file_.IsOpen() && !file_.Create(name_))
            return false;
        // The status line sits on the row a line to the same terminal would
        // start on.
        if (status_ && file_.IsTerminal())
            status_->Clear();
        return file_.WriteLine(line);
    }

private:
    sys::OutputFile& file_;
    std::string name_;
    TerminalStatus* status_;
};

int Log(const CommandLineOptions& options) {
    sys::CatchStopSignals();
    UnitLink link(options.Port, options.Baud);
    std::string version;
    if (int status = Connect(options, link, &version); status != ExitDone)
        return status;
    std::string outputName = options.Output.empty() ? "-" : options.Output;
    sys::OutputFile output;
    // A pipe that nobody reads does not hold a stop up.
    output.StopWhen(&sys::StopRequested);

    LogPlan plan;
    plan.IntervalMs = options.IntervalMs;
    plan.DurationMs = options.DurationMs;
    plan.Count = options.Count;
    plan.Peak = options.Peak;
    plan.WallStartMs = sys::WallClockMs();
    plan.Reconnect = options.Reconnect;
    plan.SameUnit = options.SameUnit;
    plan.VersionText = version;
    UnitReadings readings(link);
    LinkConnection connection(link);
    SystemClock clock;
    LogStats stats;
    const bool terminal = sys::StderrIsTerminal();
    TerminalStatus status(terminal);
    FileSink sink(output, outputName, terminal ? &status : nullptr);
    LogEnd end = RunLog(plan, readings, clock, sink, stats, &status, &connection);
    if (terminal)
        status.Clear();
    // A stop that came while the output waited for its reader is a stop.
    if (end == LogEnd::OutputFailed && output.Interrupted())
        end = LogEnd::Stopped;
    // The last word of the file system on what was written.
    const bool closed = end == LogEnd::OutputFailed || !output.IsOpen() || output.Close();
    if (!closed)
        Error("cannot write " + outputName + ": " + output.Error() + " (when closing it)");
    std::string where = outputName == "-" ? "" : " to " + outputName;
    // The summary names the file the readings went to.
    auto summary = [&] {
        return Summary(stats) + (outputName == "-" || !closed ? "" : "; written to " + outputName) + "\n";
    };
    switch (end) {
    case LogEnd::Done:
    case LogEnd::Stopped:
        if (end == LogEnd::Stopped && stats.Readings == 0) {
            Error("stopped before the first reading: nothing logged" +
                  (outputName == "-" ? std::string() : ", " + outputName + " left as it was"));
            return ExitNothingLogged;
        }
        if (terminal)
            sys::WriteStderr((end == LogEnd::Stopped ? "stopped: " : "") + summary());
        return closed ? ExitDone : ExitUsage;
    case LogEnd::UnitLost:
        Error("lost the unit: " + std::to_string(LostAfterFailures) + " readings in a row failed; " +
              std::to_string(stats.Readings) + " readings written" + where);
        if (terminal)
            sys::WriteStderr(summary());
        return ExitUnit;
    case LogEnd::UnitChanged:
        Error("another unit came back; " + std::to_string(stats.Readings) + " readings written" + where);
        if (terminal)
            sys::WriteStderr(summary());
        return ExitUnit;
    case LogEnd::OutputFailed:
        // A reader that has seen enough (qm5ctl log | head) ends the run
        // quietly, as it ends other command-line programs.
        if (output.ReaderGone()) {
            if (terminal)
                sys::WriteStderr("output closed: " + summary());
            return ExitDone;
        }
        Error("cannot write " + outputName + ": " + output.Error() +
              (output.IsOpen() ? "; " + std::to_string(stats.Readings) + " readings written before" : ""));
        return ExitUsage;
    }
    return ExitDone;
}

int Plot(const CommandLineOptions& options) {
    std::ifstream in(PathOf(options.Input), std::ios::binary);
    if (!in) {
        Error("cannot read " + options.Input);
        return ExitUsage;
    }
    LoggedRun run;
    std::string error;
    if (!ReadLog(in, run, error)) {
        Error(options.Input + ": " + error);
        return ExitUsage;
    }
    const std::u8string name = PathOf(options.Input).filename().u8string();
    std::string title(name.begin(), name.end());
    if (!run.StartTime.empty()) {
        std::string start = run.StartTime;
        if (start.size() > 19 && start[10] == 'T')
            start = start.substr(0, 10) + " " + start.substr(11, 8) + " " + start.substr(23);
        title += " \xE2\x80\x94 run started " + start;
    }
    std::string output = options.Output;
    if (output.empty()) {
        output = options.Input;
        if (output.size() > 4 && output.compare(output.size() - 4, 4, ".csv") == 0)
            output.resize(output.size() - 4);
        output += ".svg";
    }
    sys::OutputFile file;
    std::string svg = PlotSvg(run, title);
    if (svg.back() == '\n')
        svg.pop_back();
    if (!file.Create(output) || !file.WriteLine(svg) || !file.Close()) {
        if (file.ReaderGone())
            return ExitDone;
        Error("cannot write " + output + ": " + file.Error());
        return ExitUsage;
    }
    if (run.SkippedLines)
        Error(options.Input + ": skipped " + std::to_string(run.SkippedLines) + " lines that are no whole reading");
    // On a terminal, as the log's summary is.
    if (output != "-" && sys::StderrIsTerminal())
        sys::WriteStderr("wrote " + output + "\n");
    return ExitDone;
}

int UnitCommand(const CommandLineOptions& options) {
    UnitLink link(options.Port, options.Baud);
    std::string version;
    if (int status = Connect(options, link, &version); status != ExitDone)
        return status;
    const std::string port = PortLabel(options.Port, link.Device());
    switch (options.Command) {
    case CommandKind::Check:
        std::printf("%s\n", EscapeBytes(version).c_str());
        return ExitDone;
    case CommandKind::Value: {
        Reply value = link.Query(ucValue);
        if (!value.Complete) {
            Error(port + ": no reading (" + StatusName(value.Status) + ")");
            return ExitUnit;
        }
        std::printf("%s\n", EscapeBytes(value.Bytes).c_str());
        return ExitDone;
    }
    case CommandKind::Peak: {
        Reply max = link.Query(ucPeakMax);
        Reply min = max.Complete ? link.Query(ucPeakMin) : Reply{};
        if (!max.Complete || !min.Complete) {
            Error(port + ": no held " + (max.Complete ? "minimum" : "maximum") + " (" +
                  StatusName(max.Complete ? min.Status : max.Status) + ")");
            return ExitUnit;
        }
        std::printf("%s\t%s\n", EscapeBytes(max.Bytes).c_str(), EscapeBytes(min.Bytes).c_str());
        return ExitDone;
    }
    case CommandKind::Frequency: {
        if (options.FrequencyPosition) {
            const TUnitFrequency& frequency = kUnitFrequencies[*options.FrequencyPosition];
            const TUnitCommand& setting = UnitCommand(ucSetFrequency);
            if (!link.Command(ucSetFrequency, std::string(1, frequency.Code))) {
                Error(port + ": the unit refused the frequency " + frequency.Name + " (no " + setting.Acknowledgement +
                      " to \"" + setting.Text + frequency.Code + "\")");
                return ExitUnit;
            }
            return ExitDone;
        }
        Reply reply = link.Query(ucReadFrequency);
        auto position = reply.Complete ? FrequencyPositionOfReply(reply.Bytes) : std::nullopt;
        if (!position) {
            Error(port + ": no frequency (the unit answered \"" + UnitCommand(ucReadFrequency).Text + "\" with \"" +
                  EscapeBytes(reply.Bytes) + "\", " + StatusName(reply.Status) + ")");
            return ExitUnit;
        }
        std::printf("%s\n", kUnitFrequencies[*position].Name);
        return ExitDone;
    }
    case CommandKind::ZeroShift:
    case CommandKind::PeakHold: {
        TUnitCommandId command = options.Command == CommandKind::ZeroShift
                                     ? (options.ZeroShiftOn ? ucZeroShiftOn : ucZeroShiftOff)
                                 : options.PeakHold == PeakHoldAction::Start ? ucPeakHoldStart
                                 : options.PeakHold == PeakHoldAction::Stop  ? ucPeakHoldStop
                                                                             : ucPeakHoldReset;
        if (!link.Command(command)) {
            Error(port + ": the unit refused \"" + UnitCommand(command).Text + "\" (no " +
                  UnitCommand(command).Acknowledgement + ")");
            return ExitUnit;
        }
        return ExitDone;
    }
    default:
        return ExitDone;
    }
}

} // namespace

int main(int argc, char** argv) {
    sys::TreatClosedPipeAsWriteError();
    ParsedCommandLine parsed = ParseCommandLine(sys::CommandLineArguments(argc, argv));
    if (!parsed.Options) {
        Error(parsed.Error + " (see qm5ctl --help)");
        return ExitUsage;
    }
    const CommandLineOptions& options = *parsed.Options;
    switch (options.Command) {
    case CommandKind::Help:
        std::fputs(HelpText, stdout);
        return ExitDone;
    case CommandKind::Version:
        std::printf("qm5ctl %s\n", QM5_VERSION);
        return ExitDone;
    case CommandKind::Ports:
        // The same assignment and list as qm5-demo --ports.
        platform::AssignAdapterPorts();
        std::fputs(platform::PortTableText(platform::ListPorts()).c_str(), stdout);
        return ExitDone;
    case CommandKind::Log:
        return Log(options);
    case CommandKind::Plot:
        return Plot(options);
    case CommandKind::SelfTest:
        return SelfTestCommand(options.Port, options.Baud, QM5_VERSION);
    default:
        return UnitCommand(options);
    }
}
