/*
 * Reads the number out of a "\\.\COMn" name; ResolvePortName passes a name that yields none
 * through unchanged.
 */
#include "PortMap.h"

namespace platform {

std::optional<unsigned> ComPortNumber(const std::string& portName) {
    static const std::string prefix = "\\\\.\\COM";
    if (portName.size() <= prefix.size() || portName.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    unsigned value = 0;
    for (size_t i = prefix.size(); i < portName.size(); ++i) {
        char c = portName[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + unsigned(c - '0');
        // Checked at each digit, so a long number cannot overflow.
        if (value > 255)
            return std::nullopt;
    }
    // COM0 is refused, and so is COM03 as a second spelling of COM3.
    if (value == 0 || portName[prefix.size()] == '0')
        return std::nullopt;
    return value;
}

} // namespace platform
