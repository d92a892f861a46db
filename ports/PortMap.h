#pragma once
// Where COM port numbers live on this system.
//
// A port named "\\.\COMn" is looked up in the user's port map first:
// ${XDG_CONFIG_HOME:-$HOME/.config}/qm5-demo/ports/comN, a symlink to the
// device (the way Wine's dosdevices folder maps COM ports). Without such a
// link COMn is the n-th on-board port, /dev/ttyS(n-1). Any other name is a
// device path and is used as it stands. Without XDG_CONFIG_HOME and HOME
// (both absolute paths) there is no port map: COMn is always /dev/ttyS(n-1).
#include "ports/PortName.h"

#include <string>

namespace platform {

// The folder that holds the comN links (it need not exist); empty when the
// user has no configuration folder and so no port map.
std::string PortMapDirectory();

// The link for port number n in the port map: ".../ports/comN"; empty
// without a port map.
std::string PortMapEntry(unsigned portNumber);

// The device path that a port opens, resolved anew at every call so a link
// that changed since the last open is followed.
std::string ResolvePortName(const TPortName& port);

} // namespace platform
