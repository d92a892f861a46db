/*
 * Turns port rows and open errors into the text a user reads. OpenFailureLine joins the other
 * helpers: PortDevice resolves the name, PortLabel pairs it with the device, and OpenFailureReason
 * supplies the cause.
 */
#include "ports/PortAssign.h"

#include <algorithm>

namespace platform {

std::string PortTableText(const std::vector<TPortRow>& rows) {
    // The length of "device", so the header's padding below cannot drop under two spaces.
    size_t width = 6;
    for (const TPortRow& row : rows)
        width = std::max(width, row.Device.size());
    std::string text = "port   " + std::string("device") + std::string(width - 6 + 2, ' ') + "present  openable\n";
    for (const TPortRow& row : rows) {
        std::string com = "COM" + std::to_string(row.Com);
        // Seven is the width of "port   ": COM3 gets three spaces, COM20 two. A Com above four
        // digits would wrap the unsigned subtraction.
        text += com + std::string(7 - com.size(), ' ') + row.Device + std::string(width - row.Device.size() + 2, ' ') +
                (row.Present ? "yes      " : "no       ") + (row.Openable ? "yes" : "no ");
        if (!row.Reason.empty())
            text += "  " + row.Reason;
        text += "\n";
    }
    return text;
}

std::string PortDevice(const std::string& given, const TPortName& name) {
    const std::string device = ResolvePortName(name);
    // An unchanged system name means nothing redirected the port, so the user's own spelling is
    // kept.
    return device == name.SystemName() ? given : device;
}

std::string PortLabel(const std::string& given, const std::string& device) {
    return given == device ? given : given + " (" + device + ")";
}

std::string OpenFailureReason(const TOpenError& error, const std::string& settingsFailure) {
    if (error.Kind == TOpenFailure::None)
        return settingsFailure.empty()
                   ? "the device refused the line settings (no such port on this machine, or a port of another kind?)"
                   : "the line settings failed: " + settingsFailure;
    return OpenFailureText(error);
}

// The hint is left out for a device path, for a device that already is the map entry, and for a
// bad entry, whose own reason stands alone.
std::string OpenFailureLine(const std::string& given, const TPortName& name, const TOpenError& error,
                            const std::string& settingsFailure) {
    const std::string device = PortDevice(given, name);
    std::string reason = OpenFailureReason(error, settingsFailure);
    // A COM number that does not lead through the port map: how to make it.
    if (const std::string hint = name.IsCom() ? PortMapHint(name.Com) : std::string();
        !hint.empty() && device != PortMapEntry(name.Com) && error.Kind != TOpenFailure::BadMapEntry)
        reason += " (" + hint + ")";
    return "cannot open " + PortLabel(given, device) + ": " + reason;
}

} // namespace platform
