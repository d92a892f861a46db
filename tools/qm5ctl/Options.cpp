/*
 * Turns the words of the command line into one CommandLineOptions record, or into a single line of
 * error text. SplitArguments first sorts the words into operands, valued options and bare flags;
 * ParseCommandLine then looks up the command and goes through the rest in a fixed order: fit of
 * the options, connection, operands, log settings, output. These steps share the record, and the
 * log settings read what the connection step stored, since the shortest interval depends on the
 * line rate. The checking helpers return their error as text, an empty string meaning success, and
 * the first error ends the reading.
 */
#include "Options.h"
#include "Commands.h"
#include "ports/PortName.h"
#include "serial/PortKinds.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

namespace qm5ctl {

namespace {

// Changes A to Z alone and leaves other bytes as they are, so the result does not depend on the
// locale as that of std::tolower does.
std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

// std::from_chars skips no blanks and takes no sign here, and the test of `end` refuses trailing
// text, so "+5", " 5" and "5x" fail. A number too large for 64 bits comes back as an error; 0 and
// anything over 10^12 are refused by value.
std::optional<std::uint64_t> ParseCount(const std::string& text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 1000000000000ull)
        return std::nullopt;
    return value;
}

// The bytes of one exchange: the command and CR, the reply and its line end.
constexpr unsigned ExchangeBytes(TUnitCommandId id) {
    // A command text of 3 characters with a reply of 10 bytes would count 3 + 1 + 10 + 1 = 15.
    const TUnitCommand& command = UnitCommand(id);
    return unsigned(std::char_traits<char>::length(command.Text) + 1 + unsigned(command.ReplyLength) + 1);
}
constexpr unsigned ReadingBytes = ExchangeBytes(ucValue);
constexpr unsigned PeakBytes = ExchangeBytes(ucPeakMax) + ExchangeBytes(ucPeakMin);

// 24 hours are 86,400,000 ms and fit the 32-bit IntervalMs, which ReadLogSettings relies on when
// it casts. 366 days are 31,622,400,000 ms and need 64 bits.
constexpr std::uint64_t MaxIntervalMs = 24ull * 3600 * 1000;
constexpr std::uint64_t MaxDurationMs = 366ull * 24 * 3600 * 1000;

} // namespace

std::optional<std::uint64_t> ParseDuration(const std::string& text) {
    static const std::map<std::string, std::uint64_t> units = {{"ms", 1},      {"s", 1000},    {"m", 60000},
                                                               {"min", 60000}, {"h", 3600000}, {"d", 86400000}};
    std::size_t split = 0;
    while (split < text.size() && ((text[split] >= '0' && text[split] <= '9') || text[split] == '.'))
        ++split;
    // Without a unit the rest is empty and not in the table, so "200" is refused, and so is "5 s",
    // whose rest starts with a blank. Lower makes "10M" ten minutes.
    auto unit = units.find(Lower(text.substr(split)));
    if (split == 0 || unit == units.end())
        return std::nullopt;
    double number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + split, number, std::chars_format::fixed);
    // "1.2.3s" gets through the scan above, but from_chars stops at the second dot, and `end`
    // shows it.
    if (error != std::errc() || end != text.data() + split)
        return std::nullopt;
    double ms = number * double(unit->second);
    // The first test is written so that it would refuse a NaN too. The tolerance absorbs the
    // rounding of decimal fractions in binary: "1.5s" gives 1500 and passes, "0.0015s" gives 1.5,
    // half a millisecond from a whole one, and is refused.
    if (!(ms >= 1) || ms > double(MaxDurationMs) || std::fabs(ms - std::round(ms)) > 1e-6)
        return std::nullopt;
    return std::uint64_t(std::llround(ms));
}

std::optional<int> ParseFrequency(const std::string& text) {
    std::string key = Lower(text);
    // "100 Hz" is "100 hz" by now, becomes "100 " here and "100" once the trailing blanks go.
    if (key.size() > 2 && key.compare(key.size() - 2, 2, "hz") == 0)
        key.resize(key.size() - 2);
    while (!key.empty() && key.back() == ' ')
        key.pop_back();
    for (int i = 0; i < kFrequencyCount; ++i) {
        std::string name = Lower(kUnitFrequencies[i].Name);
        // The table's names lose their last two characters as well, so they must end in a
        // two-letter unit. The match is on text, not on the number: "100.0" does not find "100Hz".
        if (key == name.substr(0, name.size() - 2))
            return i;
    }
    return std::nullopt;
}

std::uint32_t MinimumIntervalMs(TBaudRate baud, bool peak) {
    std::uint64_t bits = std::uint64_t(ReadingBytes + (peak ? PeakBytes : 0)) * 10 * 1000;
    std::uint64_t rate = BaudRateOf(baud);
    // Adding rate - 1 rounds the division up: 15 bytes at 38400 bit/s are 150,000 / 38,400 = 3.9,
    // so 4 ms. Rounding down would allow an interval shorter than the transfer.
    return std::uint32_t((bits + rate - 1) / rate);
}

namespace {

// The command line taken apart: the command and its operands, and the
// options with their values.
struct TArguments {
    std::vector<std::string> Words;
    // Keyed by the long name: SplitArguments stores "-o" as "--output" and refuses a second value
    // for the same name.
    std::map<std::string, std::string> Values;
    std::vector<std::string> Flags;
};

ParsedCommandLine Fail(std::string text) {
    return ParsedCommandLine{std::nullopt, std::move(text)};
}

// Options may stand before or after the command; each takes its value as the
// next word or after '='. A result when the line ends here (an option that
// asks for a command alone, such as --help, or a wrong option).
std::optional<ParsedCommandLine> SplitArguments(const std::vector<std::string>& args, TArguments& out) {
    static const std::vector<std::string> withValue = {"--port",     "--baud",  "--interval",
                                                       "--duration", "--count", "--output"};
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Tested first, so the rest of the line goes unread once such a switch is met: "--help
        // --bogus" gives no error, while "--bogus --help" fails at its first word.
        if (const TCommand* alone = CommandSwitched(arg)) {
            CommandLineOptions options;
            options.Command = alone->Kind;
            return ParsedCommandLine{options, {}};
        }
        // A lone "-" is too short for this test and becomes an operand.
        if (arg.size() > 1 && arg[0] == '-') {
            std::string name = arg, value;
            bool hasValue = false;
            // The first '=' divides, so "--output=a=b.csv" keeps "a=b.csv" as its value.
            if (auto eq = arg.find('='); eq != std::string::npos)
                name = arg.substr(0, eq), value = arg.substr(eq + 1), hasValue = true;
            if (name == "-o")
                name = "--output";
            bool takesValue = false;
            for (const auto& known : withValue)
                takesValue = takesValue || known == name;
            if (takesValue) {
                if (!hasValue) {
                    if (i + 1 >= args.size())
                        return Fail(name + " needs a value");
                    // The next word is taken whatever it looks like: "--output -" needs that, and
                    // "--port --help" makes "--help" the port text.
                    value = args[++i];
                }
                if (out.Values.count(name))
                    return Fail(name + " is given twice");
                out.Values[name] = value;
            } else if ((name == "--peak" || name == "--reconnect" || name == "--same-unit" || name == "--remove" ||
                        name == "--force") &&
                       !hasValue) {
                out.Flags.push_back(name);
            } else {
                // A flag with a value, such as "--peak=1", ends here too.
                return Fail("unknown option '" + arg + "'");
            }
            continue;
        }
        out.Words.push_back(arg);
    }
    return std::nullopt;
}

// "'log'": the commands that take the options of `use`.
std::string NamesUsing(TOptionUse use) {
    std::string names;
    // Rows without a Name are passed over, as a null pointer must not go into the std::string.
    for (const TCommand& command : Commands())
        if (command.Name && (command.Uses & use))
            names += (names.empty() ? "'" : " or '") + std::string(command.Name) + "'";
    return names;
}

// Which options each command takes. Empty when all go with it.
std::string CheckOptionsFit(const TCommand& command, const TArguments& in) {
    for (const auto& [name, value] : in.Values) {
        // Names not listed here count as log options, so a new valued option for other commands
        // needs its own case. Words[0] below exists because ParseCommandLine has already refused a
        // line without words.
        TOptionUse use = (name == "--port" || name == "--baud") ? UsesUnit : name == "--output" ? UsesOutput : UsesLog;
        if (!(command.Uses & use))
            return name + " does not go with '" + in.Words[0] + "'";
    }
    for (const std::string& flag : in.Flags) {
        const TOptionUse use = flag == "--remove" || flag == "--force" ? UsesMap : UsesLog;
        if (!(command.Uses & use))
            return flag + " goes with " + NamesUsing(use) + " only";
    }
    return {};
}

// The port and the line rate. Empty when both read.
std::string ReadConnection(const TArguments& in, CommandLineOptions& options) {
    if (auto port = in.Values.find("--port"); port != in.Values.end()) {
        // FromUserText serves as a check alone; the record keeps the text as the user typed it.
        // Without --port the default of CommandLineOptions stands.
        if (!platform::TPortName::FromUserText(port->second))
            return "--port wants " + platform::PortKindWords() + ", not '" + port->second + "'";
        options.Port = port->second;
    }
    if (auto baud = in.Values.find("--baud"); baud != in.Values.end()) {
        if (baud->second == "115200")
            options.Baud = br115200;
        else if (baud->second == "38400")
            options.Baud = br38400;
        else
            return "--baud wants 115200 or 38400, not '" + baud->second + "'";
    }
    return {};
}

// The log's pace and end: how often, for how long or how many readings.
// Empty when they read.
std::string ReadLogSettings(const TArguments& in, CommandLineOptions& options) {
    auto value = [&in](const char* name) {
        auto it = in.Values.find(name);
        return it == in.Values.end() ? std::string() : it->second;
    };
    auto flag = [&in](const char* name) { return std::find(in.Flags.begin(), in.Flags.end(), name) != in.Flags.end(); };
    options.Peak = flag("--peak");
    options.Reconnect = flag("--reconnect");
    options.SameUnit = flag("--same-unit");
    if (options.SameUnit && !options.Reconnect)
        return "--same-unit goes with --reconnect";
    if (in.Values.count("--interval")) {
        auto interval = ParseDuration(value("--interval"));
        if (!interval || *interval > MaxIntervalMs)
            return "--interval wants a time such as 200ms, 1s or 1m (up to 24h), not '" + value("--interval") + "'";
        options.IntervalMs = std::uint32_t(*interval);
    }
    // Reads Baud and Peak, so both must be set by now. With the default rate still in place, a
    // 38400 line would be judged by the shorter time of 115200.
    std::uint32_t shortest = MinimumIntervalMs(options.Baud, options.Peak);
    if (options.IntervalMs < shortest)
        return "--interval " + value("--interval") + " is shorter than one reading" +
               (options.Peak ? " with --peak" : "") + " takes at " + std::to_string(BaudRateOf(options.Baud)) +
               " bit/s; the shortest is " + std::to_string(shortest) + "ms";
    if (in.Values.count("--duration") && in.Values.count("--count"))
        return "give --duration or --count, not both";
    if (in.Values.count("--duration")) {
        options.DurationMs = ParseDuration(value("--duration"));
        // An empty optional means that no duration was asked for, so a malformed one must end here
        // rather than pass as a run without that limit. Count below works likewise.
        if (!options.DurationMs)
            return "--duration wants a time such as 30s, 10m or 2h, not '" + value("--duration") + "'";
    }
    if (in.Values.count("--count")) {
        options.Count = ParseCount(value("--count"));
        if (!options.Count)
            return "--count wants a number of readings from 1 up, not '" + value("--count") + "'";
    }
    return {};
}

} // namespace

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args) {
    TArguments in;
    if (auto ended = SplitArguments(args, in))
        return *ended;

    if (in.Words.empty())
        return Fail("no command given");
    const TCommand* command = CommandNamed(in.Words[0]);
    if (!command)
        return Fail("unknown command '" + in.Words[0] + "'");
    CommandLineOptions options;
    options.Command = command->Kind;
    // Named as a word ("help"), it takes the rest of the line as it is too.
    if (command->Switches[0])
        return {options, {}};

    // The steps from here to the log settings that can fail run only while `error` is empty, so
    // the first fault is the one reported.
    std::string error = CheckOptionsFit(*command, in);
    // The switches that change what the words after the command mean.
    options.Remove = std::find(in.Flags.begin(), in.Flags.end(), "--remove") != in.Flags.end();
    options.Force = std::find(in.Flags.begin(), in.Flags.end(), "--force") != in.Flags.end();
    if (error.empty())
        error = ReadConnection(in, options);
    if (error.empty())
        error =
            command->ReadOperands(*command, std::vector<std::string>(in.Words.begin() + 1, in.Words.end()), options);
    if (error.empty() && (command->Uses & UsesLog))
        error = ReadLogSettings(in, options);
    if (!error.empty())
        return Fail(std::move(error));
    if (auto output = in.Values.find("--output"); output != in.Values.end()) {
        options.Output = output->second;
        // "--output=" gives an empty value. It is refused because an empty Output stands for an
        // option that was not given.
        if (options.Output.empty())
            return Fail("--output wants a file name");
    }
    return {options, {}};
}

} // namespace qm5ctl
