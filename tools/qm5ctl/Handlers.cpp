// What each qm5ctl command does (Handlers.h): open the port, check that a
// QM5 answers, carry out the command, close; or, for the commands without
// the unit, read or list what they show.
#include "Handlers.h"
#include "Commands.h"
#include "Logger.h"
#include "ReplyFormat.h"
#include "SelfTest.h"
#include "System.h"
#include "UnitLink.h"

#include "chart/RunPlot.h"
#include "platform/Clock.h"
#include "ports/PortAssign.h"
#include "ports/PortMap.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qm5ctl {

namespace {

constexpr int ExitDone = 0, ExitUnit = 1, ExitUsage = 2, ExitPort = 3, ExitNothingLogged = 4;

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

// Opens the port and checks the unit, then does `what` with it: what(link,
// version text, the port as messages name it). The exit status.
template <class What> int WithUnit(const CommandLineOptions& options, What what) {
    UnitLink link(options.Port, options.Baud);
    std::string version;
    if (int status = Connect(options, link, &version); status != ExitDone)
        return status;
    return what(link, version, PortLabel(options.Port, link.Device()));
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

} // namespace

int RunLog(const CommandLineOptions& options) {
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

int RunPlot(const CommandLineOptions& options) {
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

int RunHelp(const CommandLineOptions&) {
    std::fputs(HelpText().c_str(), stdout);
    return ExitDone;
}

int RunVersion(const CommandLineOptions&) {
    std::printf("qm5ctl %s\n", QM5_VERSION);
    return ExitDone;
}

int RunCheck(const CommandLineOptions& options) {
    return WithUnit(options, [](UnitLink&, const std::string& version, const std::string&) {
        std::printf("%s\n", EscapeBytes(version).c_str());
        return ExitDone;
    });
}

int RunValue(const CommandLineOptions& options) {
    return WithUnit(options, [](UnitLink& link, const std::string&, const std::string& port) {
        Reply value = link.Query(ucValue);
        if (!value.Complete) {
            Error(port + ": no reading (" + StatusName(value.Status) + ")");
            return ExitUnit;
        }
        std::printf("%s\n", EscapeBytes(value.Bytes).c_str());
        return ExitDone;
    });
}

int RunPeak(const CommandLineOptions& options) {
    return WithUnit(options, [](UnitLink& link, const std::string&, const std::string& port) {
        Reply max = link.Query(ucPeakMax);
        Reply min = max.Complete ? link.Query(ucPeakMin) : Reply{};
        if (!max.Complete || !min.Complete) {
            Error(port + ": no held " + (max.Complete ? "minimum" : "maximum") + " (" +
                  StatusName(max.Complete ? min.Status : max.Status) + ")");
            return ExitUnit;
        }
        std::printf("%s\t%s\n", EscapeBytes(max.Bytes).c_str(), EscapeBytes(min.Bytes).c_str());
        return ExitDone;
    });
}

int RunFrequency(const CommandLineOptions& options) {
    return WithUnit(options, [&options](UnitLink& link, const std::string&, const std::string& port) {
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
    });
}

int RunSetting(const CommandLineOptions& options) {
    return WithUnit(options, [&options](UnitLink& link, const std::string&, const std::string& port) {
        const TUnitCommand& command = UnitCommand(*options.Setting);
        if (!link.Command(*options.Setting)) {
            Error(port + ": the unit refused \"" + command.Text + "\" (no " + command.Acknowledgement + ")");
            return ExitUnit;
        }
        return ExitDone;
    });
}

int RunPorts(const CommandLineOptions&) {
    // The same assignment and list as qm5-demo --ports.
    platform::AssignAdapterPorts();
    std::fputs(platform::PortTableText(platform::ListPorts()).c_str(), stdout);
    return ExitDone;
}

int RunSelfTest(const CommandLineOptions& options) {
    return SelfTestCommand(options.Port, options.Baud, QM5_VERSION);
}

int RunMap(const CommandLineOptions& options) {
    const std::string number = "COM" + std::to_string(options.MapCom);
    std::string error;
    if (options.MapCom == 0) {
        for (const platform::TPortMapLine& line : platform::PortMapLines()) {
            const std::string com = "COM" + std::to_string(line.Com);
            std::printf("%-7s%s%s\n", com.c_str(), line.Target.c_str(),
                        line.Problem.empty() ? "" : ("  " + line.Problem).c_str());
        }
        return ExitDone;
    }
    if (options.Remove) {
        if (!platform::UnmapPort(options.MapCom, error)) {
            Error(error);
            return ExitUnit;
        }
        return ExitDone;
    }
    if (const std::string holder = platform::PortHolder(options.MapCom); !holder.empty() && !options.Force) {
        Error(number + " is already the number of " + holder + "; to lead it elsewhere all the same, give --force");
        return ExitUnit;
    }
    const std::optional<platform::TPortName> target = platform::TPortName::FromUserText(options.MapTarget);
    if (!target || !platform::MapPort(options.MapCom, *target, error)) {
        Error(error);
        return ExitUsage;
    }
    return ExitDone;
}

int RunCommandLine(const std::vector<std::string>& args) {
    ParsedCommandLine parsed = ParseCommandLine(args);
    if (!parsed.Options) {
        Error(parsed.Error + " (see qm5ctl --help)");
        return ExitUsage;
    }
    return CommandOf(parsed.Options->Command).Run(*parsed.Options);
}

} // namespace qm5ctl
