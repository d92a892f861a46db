#include "ports/PortMap.h"

namespace platform {

// Windows numbers its COM ports itself: there is no port map, and a COM name
// opens the system's port of that number.
std::string PortMapDirectory() {
    return {};
}

std::string PortMapEntry(unsigned) {
    return {};
}

std::string ResolvePortName(const TPortName& port) {
    return port.SystemName();
}

} // namespace platform
