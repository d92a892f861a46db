#pragma once
// What the QM5 unit understands: each command's text, the length of its
// reply, the acknowledgement a setting must get and how long the unit may
// take; the unit's identity; the measurement frequencies and their codes.
// The window, qm5ctl and the test units read the command set from here. The
// simulator keeps its own answers, so that it checks them from outside.
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

enum TUnitCommandId {
    ucPresence,
    ucIdentity,
    ucVersion,
    ucReadFrequency,
    ucSetFrequency,
    ucValue,
    ucPeakMax,
    ucPeakMin,
    ucZeroShiftOn,
    ucZeroShiftOff,
    ucPeakHoldStart,
    ucPeakHoldStop,
    ucPeakHoldReset
};

struct TUnitCommand {
    TUnitCommandId Id;
    const char* Text;            // the line without its CR (a frequency setting adds the code)
    int ReplyLength;             // characters of the reply before its line end
    const char* Acknowledgement; // the reply a setting must get; nullptr for a query
    unsigned TimeoutMs;          // from sending the line to the reply's line end
};

// Aligned as a table, which the formatter would undo.
// clang-format off
inline constexpr TUnitCommand kUnitCommands[] = {
    // command         text  reply  acknowledgement  time limit (ms)
    {ucPresence,       "?",  2,     "OK",            50},
    {ucIdentity,       "U?", 3,     nullptr,         50},
    {ucVersion,        "V?", 4,     nullptr,         50},  // the unit's text, shown after a successful check
    {ucReadFrequency,  "F?", 2,     nullptr,         100},
    {ucSetFrequency,   "F",  2,     "OK",            50},  // "F" and the frequency code
    {ucValue,          "M",  7,     nullptr,         50},
    {ucPeakMax,        "PP", 7,     nullptr,         50},
    {ucPeakMin,        "PM", 7,     nullptr,         50},
    {ucZeroShiftOn,    "ZS", 2,     "OK",            50},
    {ucZeroShiftOff,   "ZR", 2,     "OK",            50},
    {ucPeakHoldStart,  "PS", 2,     "OK",            50},
    {ucPeakHoldStop,   "PH", 2,     "OK",            50},
    {ucPeakHoldReset,  "PR", 2,     "OK",            50},
};
// clang-format on

constexpr const TUnitCommand& UnitCommand(TUnitCommandId id) {
    return kUnitCommands[id];
}

// What the unit must answer to "U?".
inline constexpr char kUnitIdentity[] = "QM5";

// How often the unit is read while measuring (the window's poll timer, and
// the schedule qm5ctl's selftest checks).
inline constexpr unsigned kPollIntervalMs = 200;

struct TUnitFrequency {
    const char* Name; // as the window lists it
    char Code;        // sent after "F"; the second character of the "F?" reply
};

// In list order: the window's frequency list position is the index here.
inline constexpr TUnitFrequency kUnitFrequencies[] = {
    {"5Hz", '0'},   {"10Hz", '1'},  {"20Hz", '2'},  {"50Hz", '3'},  {"60Hz", '4'},   {"100Hz", '5'},
    {"200Hz", '6'}, {"400Hz", '7'}, {"800Hz", '8'}, {"960Hz", '9'}, {"1200Hz", 'A'},
};
inline constexpr int kFrequencyCount = int(std::size(kUnitFrequencies));

// The list position a frequency code stands for; nothing for any other
// character (lower case 'a' included).
constexpr std::optional<int> FrequencyPositionOfCode(char code) {
    for (int i = 0; i < kFrequencyCount; ++i)
        if (kUnitFrequencies[i].Code == code)
            return i;
    return std::nullopt;
}

// The code of list position `position` (0 .. kFrequencyCount - 1).
constexpr char FrequencyCode(int position) {
    return kUnitFrequencies[position].Code;
}

// The list position an "F?" reply reports: its second character is the code,
// the first is not looked at.
constexpr std::optional<int> FrequencyPositionOfReply(std::string_view reply) {
    if (reply.size() < 2)
        return std::nullopt;
    return FrequencyPositionOfCode(reply[1]);
}

namespace unit_commands_detail {
constexpr bool TableIsConsistent() {
    for (std::size_t i = 0; i < std::size(kUnitCommands); ++i) {
        const TUnitCommand& command = kUnitCommands[i];
        // UnitCommand() indexes by id.
        if (std::size_t(command.Id) != i)
            return false;
        // An acknowledgement is the whole reply.
        if (command.Acknowledgement &&
            std::string_view(command.Acknowledgement).size() != std::size_t(command.ReplyLength))
            return false;
    }
    return std::string_view(kUnitIdentity).size() == std::size_t(UnitCommand(ucIdentity).ReplyLength) &&
           UnitCommand(ucReadFrequency).ReplyLength >= 2;
}
static_assert(TableIsConsistent(), "every command in its row, each acknowledgement as long as its reply");
} // namespace unit_commands_detail
