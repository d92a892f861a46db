#pragma once
// The ports COM1 to COM20 as this machine has them: the device each name
// opens, whether it is there and whether this user may open it.
#include <string>
#include <vector>

namespace qm5ctl {

struct TPortEntry {
    unsigned Number = 0;
    std::string Device;       // what "COMn" opens now
    bool FromPortMap = false; // a link in the user's port map, not the on-board default
    bool Present = false;     // the device exists
    bool Accessible = false;  // readable and writable for this user
    std::string Group;        // the device's group, when it is not accessible
};

std::vector<TPortEntry> ListPorts();
// One line a port, then a hint about the group to join when a present port
// is not accessible.
std::string FormatPortList(const std::vector<TPortEntry>& ports);

} // namespace qm5ctl
