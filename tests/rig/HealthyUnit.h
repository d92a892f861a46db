#pragma once
// What a healthy QM5 answers, for the test units that play one: the command
// set's acknowledgements and reply lengths, with fixed readings. A command
// added to the set is answered here without further ado.
#include <optional>
#include <string>
#include <vector>

#include "unit/UnitCommands.h"

namespace rig {

// The command of the set that `line` (without its CR) is, or nullptr.
inline const TUnitCommand* FindUnitCommand(const std::string& line) {
    for (const TUnitCommand& command : kUnitCommands) {
        if (command.Id == ucSetFrequency) {
            const std::string text = command.Text;
            if (line.size() == text.size() + 1 && line.compare(0, text.size(), text) == 0 &&
                FrequencyPositionOfCode(line.back()))
                return &command;
        } else if (line == command.Text) {
            return &command;
        }
    }
    return nullptr;
}

// The line a command sends (without CR); a frequency setting with the code of
// list position `position`.
inline std::string CommandLine(const TUnitCommand& command, int position = 5) {
    std::string line = command.Text;
    if (command.Id == ucSetFrequency)
        line += FrequencyCode(position);
    return line;
}

// Every line of the set: each command, the frequency setting with every code.
inline std::vector<std::string> UnitCommandLines() {
    std::vector<std::string> lines;
    for (const TUnitCommand& command : kUnitCommands) {
        if (command.Id != ucSetFrequency)
            lines.push_back(command.Text);
        else
            for (int position = 0; position < kFrequencyCount; ++position)
                lines.push_back(CommandLine(command, position));
    }
    return lines;
}

// A healthy unit's answer to `line`, without the line end: "?" OK, "U?" QM5,
// "V?" 1.00, "F?" F5 (100 Hz), "M" +0.1234, "PP" +0.2000, "PM" -0.1000,
// every setting its acknowledgement; nothing for a line outside the set.
inline std::optional<std::string> HealthyAnswer(const std::string& line) {
    const TUnitCommand* command = FindUnitCommand(line);
    if (!command)
        return std::nullopt;
    if (command->Acknowledgement)
        return command->Acknowledgement;
    switch (command->Id) {
    case ucIdentity:
        return kUnitIdentity;
    case ucVersion:
        return "1.00";
    case ucReadFrequency:
        return std::string("F") + FrequencyCode(5);
    case ucValue:
        return "+0.1234";
    case ucPeakMax:
        return "+0.2000";
    case ucPeakMin:
        return "-0.1000";
    default:
        return std::string(std::size_t(command->ReplyLength), '0');
    }
}

} // namespace rig
