#include "Options.h"
#include "platform/PortName.h"

#include <charconv>
#include <cmath>
#include <map>

namespace qm5ctl {

namespace {

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

std::optional<std::uint64_t> ParseCount(const std::string& text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 1000000000000ull)
        return std::nullopt;
    return value;
}

// The bytes of one exchange: the command and CR, the reply and its line end.
constexpr unsigned ExchangeBytes(TUnitCommandId id) {
    const TUnitCommand& command = UnitCommand(id);
    return unsigned(std::char_traits<char>::length(command.Text) + 1 + unsigned(command.ReplyLength) + 1);
}
constexpr unsigned ReadingBytes = ExchangeBytes(ucValue);
constexpr unsigned PeakBytes = ExchangeBytes(ucPeakMax) + ExchangeBytes(ucPeakMin);

// "5Hz 10Hz ... 1200Hz"
std::string FrequencyNameList() {
    std::string list;
    for (const TUnitFrequency& frequency : kUnitFrequencies) {
        if (!list.empty())
            list += ' ';
        list += frequency.Name;
    }
    return list;
}

constexpr std::uint64_t MaxIntervalMs = 24ull * 3600 * 1000;
constexpr std::uint64_t MaxDurationMs = 366ull * 24 * 3600 * 1000;

} // namespace

std::optional<std::uint64_t> ParseDuration(const std::string& text) {
    static const std::map<std::string, std::uint64_t> units = {{"ms", 1},      {"s", 1000},    {"m", 60000},
                                                               {"min", 60000}, {"h", 3600000}, {"d", 86400000}};
    std::size_t split = 0;
    while (split < text.size() && ((text[split] >= '0' && text[split] <= '9') || text[split] == '.'))
        ++split;
    auto unit = units.find(Lower(text.substr(split)));
    if (split == 0 || unit == units.end())
        return std::nullopt;
    double number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + split, number, std::chars_format::fixed);
    if (error != std::errc() || end != text.data() + split)
        return std::nullopt;
    double ms = number * double(unit->second);
    if (!(ms >= 1) || ms > double(MaxDurationMs) || std::fabs(ms - std::round(ms)) > 1e-6)
        return std::nullopt;
    return std::uint64_t(std::llround(ms));
}

std::optional<int> ParseFrequency(const std::string& text) {
    std::string key = Lower(text);
    if (key.size() > 2 && key.compare(key.size() - 2, 2, "hz") == 0)
        key.resize(key.size() - 2);
    while (!key.empty() && key.back() == ' ')
        key.pop_back();
    for (int i = 0; i < kFrequencyCount; ++i) {
        std::string name = Lower(kUnitFrequencies[i].Name);
        if (key == name.substr(0, name.size() - 2))
            return i;
    }
    return std::nullopt;
}

std::uint32_t MinimumIntervalMs(TBaudRate baud, bool peak) {
    std::uint64_t bits = std::uint64_t(ReadingBytes + (peak ? PeakBytes : 0)) * 10 * 1000;
    std::uint64_t rate = BaudRateOf(baud);
    return std::uint32_t((bits + rate - 1) / rate);
}

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args) {
    CommandLineOptions options;
    std::vector<std::string> words;
    std::map<std::string, std::string> values;
    std::vector<std::string> flags;
    auto fail = [](std::string text) { return ParsedCommandLine{std::nullopt, std::move(text)}; };

    // Options may stand before or after the command; each takes its value
    // as the next word or after '='.
    static const std::vector<std::string> withValue = {"--port",     "--baud",  "--interval",
                                                       "--duration", "--count", "--output"};
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help")
            return {CommandLineOptions{}, {}};
        if (arg == "--version") {
            options.Command = CommandKind::Version;
            return {options, {}};
        }
        if (arg.size() > 1 && arg[0] == '-') {
            std::string name = arg, value;
            bool hasValue = false;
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
                        return fail(name + " needs a value");
                    value = args[++i];
                }
                if (values.count(name))
                    return fail(name + " is given twice");
                values[name] = value;
            } else if (name == "--peak" && !hasValue) {
                flags.push_back(name);
            } else {
                return fail("unknown option '" + arg + "'");
            }
            continue;
        }
        words.push_back(arg);
    }

    if (words.empty())
        return fail("no command given");
    static const std::map<std::string, CommandKind> commands = {{"check", CommandKind::Check},
                                                                {"value", CommandKind::Value},
                                                                {"peak", CommandKind::Peak},
                                                                {"frequency", CommandKind::Frequency},
                                                                {"zero-shift", CommandKind::ZeroShift},
                                                                {"peak-hold", CommandKind::PeakHold},
                                                                {"log", CommandKind::Log},
                                                                {"plot", CommandKind::Plot},
                                                                {"ports", CommandKind::Ports},
                                                                {"selftest", CommandKind::SelfTest},
                                                                {"help", CommandKind::Help}};
    auto command = commands.find(words[0]);
    if (command == commands.end())
        return fail("unknown command '" + words[0] + "'");
    options.Command = command->second;
    std::vector<std::string> operands(words.begin() + 1, words.end());
    if (options.Command == CommandKind::Help)
        return {options, {}};

    // Which options each command takes.
    bool unitCommand = options.Command != CommandKind::Plot && options.Command != CommandKind::Ports;
    for (const auto& [name, value] : values) {
        bool allowed = (name == "--port" || name == "--baud") ? unitCommand
                       : name == "--output"
                           ? options.Command == CommandKind::Log || options.Command == CommandKind::Plot
                           : options.Command == CommandKind::Log;
        if (!allowed)
            return fail(name + " does not go with '" + words[0] + "'");
    }
    if (!flags.empty() && options.Command != CommandKind::Log)
        return fail("--peak goes with 'log' only");

    if (values.count("--port")) {
        const std::string& port = values["--port"];
        if (!platform::TPortName::FromUserText(port))
            return fail("--port wants COM1 to COM255 or a device path such as /dev/ttyUSB0, not '" + port + "'");
        options.Port = port;
    }
    if (values.count("--baud")) {
        const std::string& baud = values["--baud"];
        if (baud == "115200")
            options.Baud = br115200;
        else if (baud == "38400")
            options.Baud = br38400;
        else
            return fail("--baud wants 115200 or 38400, not '" + baud + "'");
    }

    auto operandCount = [&](std::size_t least, std::size_t most, const char* what) -> std::optional<ParsedCommandLine> {
        if (operands.size() < least)
            return fail(words[0] + " needs " + what);
        if (operands.size() > most)
            return fail("'" + words[0] + "' does not take '" + operands[most] + "'");
        return std::nullopt;
    };

    switch (options.Command) {
    case CommandKind::Check:
    case CommandKind::Value:
    case CommandKind::Peak:
    case CommandKind::Ports:
    case CommandKind::Log:
    case CommandKind::SelfTest:
        if (auto bad = operandCount(0, 0, ""))
            return *bad;
        break;
    case CommandKind::Frequency:
        if (auto bad = operandCount(0, 1, ""))
            return *bad;
        if (!operands.empty()) {
            options.FrequencyPosition = ParseFrequency(operands[0]);
            if (!options.FrequencyPosition)
                return fail("frequency wants one of " + FrequencyNameList() + ", not '" + operands[0] + "'");
        }
        break;
    case CommandKind::ZeroShift:
        if (auto bad = operandCount(1, 1, "on or off"))
            return *bad;
        if (operands[0] != "on" && operands[0] != "off")
            return fail("zero-shift wants on or off, not '" + operands[0] + "'");
        options.ZeroShiftOn = operands[0] == "on";
        break;
    case CommandKind::PeakHold:
        if (auto bad = operandCount(1, 1, "start, stop or reset"))
            return *bad;
        if (operands[0] == "start")
            options.PeakHold = PeakHoldAction::Start;
        else if (operands[0] == "stop")
            options.PeakHold = PeakHoldAction::Stop;
        else if (operands[0] == "reset")
            options.PeakHold = PeakHoldAction::Reset;
        else
            return fail("peak-hold wants start, stop or reset, not '" + operands[0] + "'");
        break;
    case CommandKind::Plot:
        if (auto bad = operandCount(1, 1, "the CSV file of a logged run"))
            return *bad;
        options.Input = operands[0];
        break;
    case CommandKind::Help:
    case CommandKind::Version:
        break;
    }

    if (options.Command == CommandKind::Log) {
        options.Peak = !flags.empty();
        if (values.count("--interval")) {
            auto interval = ParseDuration(values["--interval"]);
            if (!interval || *interval > MaxIntervalMs)
                return fail("--interval wants a time such as 200ms, 1s or 1m (up to 24h), not '" +
                            values["--interval"] + "'");
            options.IntervalMs = std::uint32_t(*interval);
        }
        std::uint32_t shortest = MinimumIntervalMs(options.Baud, options.Peak);
        if (options.IntervalMs < shortest)
            return fail("--interval " + values["--interval"] + " is shorter than one reading" +
                        (options.Peak ? " with --peak" : "") + " takes at " + std::to_string(BaudRateOf(options.Baud)) +
                        " bit/s; the shortest is " + std::to_string(shortest) + "ms");
        if (values.count("--duration") && values.count("--count"))
            return fail("give --duration or --count, not both");
        if (values.count("--duration")) {
            options.DurationMs = ParseDuration(values["--duration"]);
            if (!options.DurationMs)
                return fail("--duration wants a time such as 30s, 10m or 2h, not '" + values["--duration"] + "'");
        }
        if (values.count("--count")) {
            options.Count = ParseCount(values["--count"]);
            if (!options.Count)
                return fail("--count wants a number of readings from 1 up, not '" + values["--count"] + "'");
        }
    }
    if (values.count("--output")) {
        options.Output = values["--output"];
        if (options.Output.empty())
            return fail("--output wants a file name");
    }
    return {options, {}};
}

} // namespace qm5ctl
