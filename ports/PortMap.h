#pragma once
// Where COM port numbers lead on this system.
//
// A port named "\\.\COMn" is looked up in the user's port map first, one
// entry a number. On Linux the map is
// ${XDG_CONFIG_HOME:-$HOME/.config}/qm5-demo/ports and its entry comN a
// symlink to the device or a port name of another kind (the way Wine's
// dosdevices folder maps COM ports); without it COMn is the n-th on-board
// port, /dev/ttyS(n-1). Without XDG_CONFIG_HOME and HOME (both absolute
// paths) there is no port map. On Windows the map is the user's
// %APPDATA%\qm5-demo\ports and its entry comN a file of one line, a port
// name as a person types it ("rfc2217://bench-pc:4001", "COM3"); without it
// COMn is the system's COMn. Any other name is used as it stands.
#include "ports/PortName.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The folder that holds the entries (it need not exist); empty when the
// user has no configuration folder and so no port map.
std::string PortMapDirectory();

// The entry for port number n in the port map: ".../ports/comN"; empty
// without a port map.
std::string PortMapEntry(unsigned portNumber);

// What a port name leads to through the port map, read anew at every call
// so that an entry changed since the last open is followed.
struct TPortMapTarget {
    std::string Entry;   // the map's entry for a COM name (it need not exist); "" otherwise
    bool Mapped = false; // the entry is there: the number leads where it says
    std::string System;  // what the port opens: a device path, the system's COM name or an address
    // Why the entry leads nowhere, in the user's words: it cannot be read, or
    // it names no port. System is then empty: the number is not silently
    // taken for the system's port of that number.
    std::string Problem;
};
TPortMapTarget ResolvePort(const TPortName& port);

// What a port opens, as messages name it: ResolvePort's System, or the
// entry when the entry leads nowhere.
std::string ResolvePortName(const TPortName& port);

// An entry's text is read up to this many bytes; a longer one is no name.
inline constexpr std::size_t kPortMapEntryLimit = 1024;

// Reads the text of a map entry (a file's bytes as an editor saved them:
// UTF-8 with or without its mark, UTF-16 with its mark, one line with or
// without a line end): the port name it holds, or nothing with why in
// `problem`.
std::optional<TPortName> ReadPortMapText(std::string_view bytes, std::string& problem);

// A number of the map and where it leads.
struct TPortMapLine {
    unsigned Com = 0;
    std::string Target;  // the entry's text: a device path, a port name
    std::string Problem; // why it leads nowhere; "" when it leads somewhere
};
// The numbers of COM1 to COM255 that have an entry, in order.
std::vector<TPortMapLine> PortMapLines();

// Makes COM n lead to `target` (replacing an entry it has), with the map
// folder made when missing and private to the user. False with a reason
// in `error`.
bool MapPort(unsigned com, const TPortName& target, std::string& error);
// Removes COM n's entry; false with a reason when it has none or it cannot
// be removed.
bool UnmapPort(unsigned com, std::string& error);

// How to lead COM n elsewhere, for a failure that may want it: "to use
// another device as COM9, link it as .../com9"; empty without a map, and on
// Windows, whose failure points to the Device Manager instead.
std::string PortMapHint(unsigned com);

} // namespace platform
