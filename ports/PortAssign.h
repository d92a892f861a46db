#pragma once
// USB serial adapters get COM numbers of their own and keep them, as on
// Windows, where the system numbers them itself: there nothing is assigned,
// and the list and the descriptions are what the system's COM names reach.
// Linux records the numbers in the port map (PortAssignLinux.h says how).
#include "ports/PortMap.h"
#include "serial/SerialIo.h"

#include <string>
#include <vector>

namespace platform {

inline constexpr unsigned kFirstAdapterPort = 3;
inline constexpr unsigned kLastPort = 20;

// Gives each USB adapter without a COM number the lowest free one from COM3
// up, and returns the numbers given. Whoever is about to open or list a COM
// port calls it first, so that an adapter plugged in since the last look is
// reachable; nothing that fails here is an error.
std::vector<unsigned> AssignAdapterPorts();

// The USB adapter that holds number n, which the port map should not take
// from it: on Linux the adapter's link in the map, on Windows the system's
// own port of that number (the system gives each adapter one). Empty when
// none holds it.
std::string PortHolder(unsigned com);

// One port of the list that `qm5-demo --ports` prints.
struct TPortRow {
    unsigned Com = 0;
    std::string Device; // what COMn opens: the link's target, or /dev/ttyS(n-1)
    bool Present = false;
    bool Openable = false; // this user may read and write it
    std::string Reason;    // why not present or not openable; empty when both
};

// COM1 to COM20 as the port map in `mapDir` resolves them.
std::vector<TPortRow> ListPorts(const std::string& mapDir = PortMapDirectory());

// The list as a table, one line a port, for a terminal.
std::string PortTableText(const std::vector<TPortRow>& rows);

// What COMn reaches, for the port list's tooltips: the adapter's by-id name,
// a device path such as /dev/ttyS2, or "nothing connected".
std::string DescribePort(unsigned com, const std::string& mapDir = PortMapDirectory());

// The device a port name opens now, as messages name it: for a COM name the
// port map's link or the on-board port; the name as the user gave it where
// the system opens COM names itself (Windows), and for a device path.
std::string PortDevice(const std::string& given, const TPortName& name);

// "COM9 (/dev/ttyS8)": a port as the user named it and the device it opens,
// or the name alone when that is the device.
std::string PortLabel(const std::string& given, const std::string& device);

// Why a port did not open, as qm5ctl prints it and the window's status field
// shows it as its tooltip: "cannot open COM9 (/dev/ttyS8): no such device
// (to use another device as COM9, link it as .../ports/com9)". `error` is
// what the open reported, Kind None when the device opened but refused the
// unit's line settings; `settingsFailure` then says why, where the serial
// services know (a network server's answer). Called after the open, which
// may have given a new adapter its COM number.
std::string OpenFailureLine(const std::string& given, const TPortName& name, const TOpenError& error,
                            const std::string& settingsFailure);
// The reason alone, without the port's name.
std::string OpenFailureReason(const TOpenError& error, const std::string& settingsFailure);

} // namespace platform
