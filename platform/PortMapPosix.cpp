#include "PortMap.h"

#include <cstdlib>
#include <sys/stat.h>

namespace platform {

std::string PortMapDirectory() {
    std::string base;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
        base = config;
    } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        base = std::string(home) + "/.config";
    } else {
        // No folder of this user's own: a shared one such as /tmp would let
        // another local user plant a link and redirect the port.
        return {};
    }
    return base + "/qm5-demo/ports";
}

std::string PortMapEntry(unsigned portNumber) {
    std::string directory = PortMapDirectory();
    if (directory.empty())
        return {};
    return directory + "/com" + std::to_string(portNumber);
}

std::string ResolvePortName(const std::string& portName) {
    auto number = ComPortNumber(portName);
    if (!number)
        return portName;
    std::string entry = PortMapEntry(*number);
    struct stat info {};
    if (!entry.empty() && lstat(entry.c_str(), &info) == 0)
        return entry; // open follows the link to wherever it points now
    return "/dev/ttyS" + std::to_string(*number - 1);
}

} // namespace platform
