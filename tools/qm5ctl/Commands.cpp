/*
 * Builds one constant table with a row per command and derives from it the lookups by kind, name
 * and option, as well as the help text. A row pairs an operand reader with the handler that
 * carries the command out. The reader stores what it reads in CommandLineOptions and returns an
 * empty string, or one line that says what is wrong; the handler later sees only those options.
 * TableIsWhole checks the table while compiling, because CommandOf uses a kind directly as an
 * index into it.
 */
#include "Commands.h"
#include "Handlers.h"
#include "ports/PortName.h"
#include "serial/PortKinds.h"

#include <iterator>
#include <string_view>

namespace qm5ctl {

namespace {

// The words after a command's name: between `least` and `most` of them.
// `what` names the ones a command needs.
std::string CountOperands(const TCommand& command, const std::vector<std::string>& operands, std::size_t least,
                          std::size_t most, const std::string& what) {
    if (operands.size() < least)
        return std::string(command.Name) + " needs " + what;
    // operands[most] is the first word too many: with `most` 1 and two words given, operands[1] is
    // named. The size test before it is what makes that index valid.
    if (operands.size() > most)
        return "'" + std::string(command.Name) + "' does not take '" + operands[most] + "'";
    // Empty means the count is right; the readers test for this and go on to the words themselves.
    return {};
}

// With `least` 0 the "needs" message cannot arise, so the text passed for it is left empty.
std::string NoOperands(const TCommand& command, const std::vector<std::string>& operands, CommandLineOptions&) {
    return CountOperands(command, operands, 0, 0, "");
}

// "5Hz 10Hz ... 1200Hz"
std::string FrequencyNameList() {
    std::string list;
    for (const TUnitFrequency& frequency : kUnitFrequencies) {
        // The separator goes before each name but the first, so the list neither starts nor ends
        // with a space.
        if (!list.empty())
            list += ' ';
        list += frequency.Name;
    }
    return list;
}

// Nothing to read the frequency, a frequency to set it.
std::string FrequencyOperand(const TCommand& command, const std::vector<std::string>& operands,
                             CommandLineOptions& options) {
    if (auto bad = CountOperands(command, operands, 0, 1, ""); !bad.empty())
        return bad;
    if (!operands.empty()) {
        // This is a position in kUnitFrequencies, which RunFrequency uses as an index. It stays
        // unset when no operand is given, and RunFrequency takes that as the request to read. Test
        // whether it is set, not its value, since position 0 is a frequency too.
        options.FrequencyPosition = ParseFrequency(operands[0]);
        if (!options.FrequencyPosition)
            return std::string(command.Name) + " wants one of " + FrequencyNameList() + ", not '" + operands[0] + "'";
    }
    return {};
}

// A setting command's words, as a sentence: "on or off", "start, stop or reset".
std::string SettingWordList(const TCommand& command) {
    std::string list;
    // The separator depends on the place of the word. With three words, i = 1 gives ", " (2 is not
    // 3) and i = 2 gives " or " (3 is 3); with two words, i = 1 already gives " or ".
    for (std::size_t i = 0; i < command.Settings.size(); ++i)
        list += std::string(i == 0 ? "" : i + 1 == command.Settings.size() ? " or " : ", ") + command.Settings[i].Word;
    return list;
}

// One of the command's setting words.
std::string SettingOperand(const TCommand& command, const std::vector<std::string>& operands,
                           CommandLineOptions& options) {
    // The word list doubles as the text for a missing operand: "zero-shift needs on or off".
    if (auto bad = CountOperands(command, operands, 1, 1, SettingWordList(command)); !bad.empty())
        return bad;
    // The match is exact and minds the case, so "ON" falls through to the message below.
    for (const TSettingWord& setting : command.Settings)
        if (operands[0] == setting.Word) {
            // RunSetting dereferences this without a test, so a successful return must have set
            // it.
            options.Setting = setting.Command;
            return {};
        }
    return std::string(command.Name) + " wants " + SettingWordList(command) + ", not '" + operands[0] + "'";
}

std::string PlotOperand(const TCommand& command, const std::vector<std::string>& operands,
                        CommandLineOptions& options) {
    if (auto bad = CountOperands(command, operands, 1, 1, "the CSV file of a logged run"); !bad.empty())
        return bad;
    // Only the name is kept here; RunPlot opens the file, and reports it there if it cannot be
    // read.
    options.Input = operands[0];
    return {};
}

// Nothing to list the map; a COM number and where it is to lead; a COM
// number alone with --remove.
std::string MapOperands(const TCommand& command, const std::vector<std::string>& operands,
                        CommandLineOptions& options) {
    const std::string name = command.Name;
    // Remove and Force must already be in `options` when this runs: they decide how many words are
    // wanted and which combinations are refused.
    if (options.Remove && options.Force)
        return "--force goes with making an entry, not with --remove";
    // Success here leaves MapCom as it was; RunMap lists the map when it is 0, a value no COM
    // number has. With either option a number is required, so the bare option is an error.
    if (operands.empty())
        return options.Remove || options.Force ? name + " needs the COM number, such as COM7" : std::string();
    // Exactly one word with --remove, exactly two without. "map COM7" gives "map needs where COM7
    // is to lead (or --remove)". The message reads operands[0], so the test for no operands has to
    // come first.
    if (auto bad = CountOperands(command, operands, options.Remove ? 1 : 2, options.Remove ? 1 : 2,
                                 "where " + operands[0] + " is to lead (or --remove)");
        !bad.empty())
        return bad;
    // A name can parse and still be another kind of port, hence the second test with IsCom.
    const std::optional<platform::TPortName> number = platform::TPortName::FromUserText(operands[0]);
    if (!number || !number->IsCom())
        return name + " wants a COM number from COM1 to COM" + std::to_string(platform::kMaxComNumber) + ", not '" +
               operands[0] + "'";
    options.MapCom = number->Com;
    if (options.Remove)
        return {};
    // Parsed only to refuse a bad target early. The text itself is stored, and RunMap parses it
    // again before it makes the entry.
    if (!platform::TPortName::FromUserText(operands[1]))
        return name + " wants " + platform::PortKindWords() + " for " + operands[0] + ", not '" + operands[1] + "'";
    options.MapTarget = operands[1];
    return {};
}

// The rows hold spans that point into these arrays without owning them, so the arrays must live as
// long as the table. Their order is also the order of the words in the help and in the error
// messages.
constexpr TSettingWord ZeroShiftWords[] = {{"on", ucZeroShiftOn}, {"off", ucZeroShiftOff}};
constexpr TSettingWord PeakHoldWords[] = {
    {"start", ucPeakHoldStart}, {"stop", ucPeakHoldStop}, {"reset", ucPeakHoldReset}};

using enum CommandKind;

// clang-format off
constexpr TCommand kCommands[] = {
    {Help, "help", {"-h", "--help"}, "",
     "this text",
     NoOperands, {}, UsesNothing, RunHelp},
    {Version, nullptr, {"--version"}, "",
     "the program's version",
     NoOperands, {}, UsesNothing, RunVersion},
    {Check, "check", {}, "",
     "the connection check; prints the unit's version text",
     NoOperands, {}, UsesUnit, RunCheck},
    {Value, "value", {}, "",
     "one reading",
     NoOperands, {}, UsesUnit, RunValue},
    {Peak, "peak", {}, "",
     "the held maximum and minimum, tab-separated",
     NoOperands, {}, UsesUnit, RunPeak},
    {Frequency, "frequency", {}, "[FREQ]",
     "prints the measurement frequency, or sets it to\n"
     "one of 5Hz 10Hz 20Hz 50Hz 60Hz 100Hz 200Hz 400Hz\n"
     "800Hz 960Hz 1200Hz",
     FrequencyOperand, {}, UsesUnit, RunFrequency},
    {ZeroShift, "zero-shift", {}, "",
     "switches the temporary zero shift on or off",
     SettingOperand, ZeroShiftWords, UsesUnit, RunSetting},
    {PeakHold, "peak-hold", {}, "",
     "starts, stops or resets peak hold",
     SettingOperand, PeakHoldWords, UsesUnit, RunSetting},
    {Log, "log", {}, "[OPTIONS]",
     "logs readings on a fixed schedule as CSV",
     NoOperands, {}, UsesUnit | UsesOutput | UsesLog, RunLog},
    {Plot, "plot", {}, "FILE.csv [--output FILE.svg]",
     "draws a logged run as an SVG picture (by default\n"
     "next to the log, with .svg for .csv)",
     PlotOperand, {}, UsesOutput, RunPlot},
    {Ports, "ports", {}, "",
     "lists COM1 to COM20 and the devices they open",
     NoOperands, {}, UsesNothing, RunPorts},
    {SelfTest, "selftest", {}, "",
     "measures this PC against the program's limits\n"
     "(exchanges, poll timer, exclusive port) and\n"
     "prints a report for bug reports; about 12 s",
     NoOperands, {}, UsesUnit, RunSelfTest},
    {Map, "map", {}, "[COMn PORT|COMn --remove]",
     "lists the COM numbers that lead elsewhere; makes\n"
     "COMn lead to PORT (refused for a number a USB\n"
     "adapter holds unless --force); removes it",
     MapOperands, {}, UsesMap, RunMap},
};
// clang-format on

constexpr bool Same(const char* a, const char* b) {
    // Null equals nothing, not even another null, so rows without a name and empty switch slots do
    // not clash. The views compare the characters; comparing the pointers would compare addresses.
    return a && b && std::string_view(a) == std::string_view(b);
}

// A row for each kind in its place, each with its help and its handler, and
// each reachable: by a name or an option no other row has.
constexpr bool TableIsWhole() {
    if (std::size(kCommands) != std::size_t(CommandKind::Count))
        return false;
    for (std::size_t i = 0; i < std::size(kCommands); ++i) {
        const TCommand& row = kCommands[i];
        // The last condition ties words to reader: it rejects a row that uses SettingOperand
        // without words (true == true) and one that has words but another reader (false == false).
        // A row without a name must fill the first switch slot, the one HelpText looks at.
        if (row.Kind != CommandKind(i) || !row.Help || !*row.Help || !row.Operands || (!row.Name && !row.Switches[0]) ||
            (&row.ReadOperands == &SettingOperand) == row.Settings.empty())
            return false;
        // Comparing with earlier rows only covers each pair once and keeps a row from being
        // compared with itself.
        for (std::size_t j = 0; j < i; ++j) {
            const TCommand& other = kCommands[j];
            if (Same(row.Name, other.Name))
                return false;
            for (const char* mine : row.Switches)
                for (const char* theirs : other.Switches)
                    if (Same(mine, theirs))
                        return false;
        }
    }
    return true;
}
static_assert(TableIsWhole(), "every command in its row, with its help and its handler, under a name of its own");

// Where the help's words start: after a command and its operands, after an
// option and its value.
constexpr std::size_t CommandHelpColumn = 32, OptionHelpColumn = 19;

// The help's lines of one command or option: its synopsis, then its help
// from column `column`, on the next line when the synopsis is that long.
std::string HelpEntry(const std::string& synopsis, const char* help, std::size_t column) {
    const std::string indent(column, ' ');
    std::string entry = "  " + synopsis;
    // The strict < leaves at least one space before the help. "  help" is 6 long and gets 26
    // spaces to reach column 32; the synopsis of plot comes to 35, so its help starts on the next
    // line. The test also keeps the unsigned subtraction from wrapping.
    entry += entry.size() < column ? std::string(column - entry.size(), ' ') : "\n" + indent;
    // Each '\n' in the help text is followed by the indent, so continuation lines stay in the
    // column.
    for (const char* c = help; *c; ++c)
        entry += *c == '\n' ? "\n" + indent : std::string(1, *c);
    return entry + "\n";
}

// Needs a row with a name, as a string cannot be made from nullptr. HelpText calls it only for
// rows without switches, and TableIsWhole demands a name of those.
std::string Synopsis(const TCommand& command) {
    std::string synopsis = command.Name;
    std::string operands = command.Operands;
    // A setting command has "" in Operands and gets its words from Settings, as in "zero-shift
    // on|off".
    for (std::size_t i = 0; i < command.Settings.size(); ++i)
        operands += (i ? "|" : "") + std::string(command.Settings[i].Word);
    return operands.empty() ? synopsis : synopsis + " " + operands;
}

std::string SwitchList(const TCommand& command) {
    std::string list;
    // A row with a single switch leaves the second slot null, which is skipped.
    for (const char* option : command.Switches)
        if (option)
            list += (list.empty() ? "" : ", ") + std::string(option);
    return list;
}

constexpr const char* Usage = R"(Usage: qm5ctl [--port COM3|DEVICE] [--baud 115200|38400] COMMAND [ARGUMENTS]
Operates a QM5 measuring unit on a serial port: the connection check, readings,
the unit's settings, and logging a measurement run to CSV.
)";

// An option's help: its name in the first column, its text wrapped into
// the second.
std::string OptionHelp(const char* option, const std::string& text) {
    // Column has the same value as OptionHelpColumn, so this text lines up with the entries
    // HelpEntry makes; change both together.
    constexpr std::size_t Column = 19, Width = 60;
    std::string help = "  " + std::string(option);
    // The option may have at most 17 characters after the two leading spaces, since the
    // subtraction is unsigned. "--port P" makes 10 and gets 9 spaces.
    help += std::string(Column - help.size(), ' ');
    // Counts the text alone, without the indent; 0 means that the line has no word yet.
    std::size_t lineLength = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos)
            end = text.size();
        const std::size_t length = end - start;
        // The 1 is the space before the word. After 55 characters a word of 4 still fits (60),
        // while one of 5 makes 61 and moves down. A word longer than Width is put whole on a line
        // of its own.
        if (lineLength > 0 && lineLength + 1 + length > Width) {
            help += "\n" + std::string(Column, ' ');
            lineLength = 0;
        } else if (lineLength > 0) {
            help += ' ';
            ++lineLength;
        }
        help.append(text, start, length);
        lineLength += length;
        // Steps over the space. After the last word `end` is text.size(), so `start` passes it and
        // the loop ends.
        start = end + 1;
    }
    return help + "\n";
}

// The port's kinds from the table of port kinds.
std::string ConnectionOptions() {
    // The --baud line is spaced by hand to the same column 19 that OptionHelp pads to.
    return OptionHelp("--port P", platform::PortKindHelp() + "; default COM3") +
           "  --baud R         115200 (default) or 38400\n";
}

// Fixed text, not made from the table: a change to the options of log or to the exit statuses in
// Handlers.cpp has to be repeated here. The line break right after the opening parenthesis is the
// blank line before "Options of log:".
constexpr const char* LogOptionsAndMore = R"(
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
unit back), a selftest figure is outside the program's limits, or map
refused (an adapter's number without --force, no entry to remove); 2 wrong
usage or a file that cannot be read or written; 3 the port cannot be opened; 4 a log was stopped before its
first reading (nothing written, an earlier file of that name left as it
was).
)";

} // namespace

std::span<const TCommand> Commands() {
    return kCommands;
}

// There is no range check: `kind` must be that of a row, so CommandKind::Count is not allowed. The
// index is right because TableIsWhole holds each row to the place of its kind.
const TCommand& CommandOf(CommandKind kind) {
    return kCommands[std::size_t(kind)];
}

// The row pointed to is part of the constant table, so the pointer stays valid and the caller does
// not free it. Rows without a name are passed over, since Same refuses null.
const TCommand* CommandNamed(const std::string& name) {
    for (const TCommand& command : kCommands)
        if (Same(command.Name, name.c_str()))
            return &command;
    return nullptr;
}

const TCommand* CommandSwitched(const std::string& option) {
    for (const TCommand& command : kCommands)
        for (const char* name : command.Switches)
            if (Same(name, option.c_str()))
                return &command;
    return nullptr;
}

std::string HelpText() {
    // Commands by name; those an option asks for are listed with the options.
    std::string commands, switched;
    // Rows appear in the help in table order, which is the order of CommandKind.
    for (const TCommand& command : kCommands) {
        // A row with both a name and switches, such as help, is listed only here, as "-h, --help",
        // and not among the commands.
        if (command.Switches[0])
            switched += HelpEntry(SwitchList(command), command.Help, OptionHelpColumn);
        else
            commands += HelpEntry(Synopsis(command), command.Help, CommandHelpColumn);
    }
    return std::string(Usage) + "\nCommands:\n" + commands + "\nOptions:\n" + ConnectionOptions() + switched +
           LogOptionsAndMore;
}

} // namespace qm5ctl
