#pragma once
// The command line of qm5ctl, read into one plain record. Everything that
// can be refused without the unit is refused here, with one line that says
// what is wrong.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "unit/UnitCommands.h"
#include "serial/SerialDrv.h"

namespace qm5ctl {

// The commands, each with its row in the table of commands (Commands.h), in
// this order.
enum class CommandKind {
    Help,
    Version,
    Check,
    Value,
    Peak,
    Frequency,
    ZeroShift,
    PeakHold,
    Log,
    Plot,
    Ports,
    SelfTest,
    Map,
    Count // not a command: how many there are
};

struct CommandLineOptions {
    CommandKind Command = CommandKind::Help;

    // Where the unit is: "COM3" style names go through the port map, anything
    // with a slash or a backslash is a device path.
    std::string Port = "COM3";
    TBaudRate Baud = br115200;

    // frequency [5Hz .. 1200Hz]: the list position to set, none to read.
    std::optional<int> FrequencyPosition;
    // zero-shift on|off, peak-hold start|stop|reset: the unit command the
    // word stands for.
    std::optional<TUnitCommandId> Setting;

    // log
    std::uint32_t IntervalMs = kPollIntervalMs; // the window's pace unless --interval says otherwise
    std::optional<std::uint64_t> DurationMs;
    std::optional<std::uint64_t> Count;
    bool Peak = false;
    bool Reconnect = false; // a lost unit is waited for, not the end of the run
    bool SameUnit = false;  // with Reconnect: a unit with another version text ends the run
    std::string Output;     // "-" standard output; empty: log to standard output, plot next to the input

    // plot
    std::string Input;

    // map: the number, and where it is to lead (empty: list the map; with
    // Remove: remove its entry). Force takes a number an adapter holds.
    unsigned MapCom = 0;
    std::string MapTarget;
    bool Remove = false;
    bool Force = false;
};

struct ParsedCommandLine {
    std::optional<CommandLineOptions> Options;
    std::string Error; // one line, when Options is empty
};

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args);

// A time such as "200ms", "1.5s", "10m", "2h", "1d" in milliseconds; nothing
// for a malformed text, one without its unit or one that is not whole ms.
std::optional<std::uint64_t> ParseDuration(const std::string& text);

// The list position (in the unit's frequencies) of "100Hz", "100hz",
// "100 Hz" or "100".
std::optional<int> ParseFrequency(const std::string& text);

// The shortest logging interval: the time the bytes of one reading (its
// command lines and replies, 10 bits a byte) take on the line at `baud`,
// rounded up to whole milliseconds.
std::uint32_t MinimumIntervalMs(TBaudRate baud, bool peak);

} // namespace qm5ctl
