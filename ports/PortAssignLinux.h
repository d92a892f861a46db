#pragma once
// COM numbers of USB adapters on Linux. An adapter listed under
// /dev/serial/by-id/ that no port-map entry reaches yet gets the lowest free
// COMn from COM3 up (COM1 and COM2 stay the on-board ports), recorded in the
// port map as a link to its by-id path: the same adapter finds its number
// again after a re-plug or a reboot, and a second adapter gets the next one.
// Entries already in the map, the user's own and those of adapters now
// unplugged, are never changed.
#include "ports/PortAssign.h"

#include <string>
#include <vector>

namespace platform {

inline constexpr const char* kSerialById = "/dev/serial/by-id";

// Gives each adapter in `byIdDir` without a number the lowest free one, with
// a link in `mapDir` (made when missing, private to the user). Returns the
// numbers given. One program at a time looks and links, and it first clears
// the links that a simulator which has ended left behind. A full map, a
// folder that cannot be made or written, an adapter that vanishes
// meanwhile: no number, and no error.
std::vector<unsigned> AssignAdapterPorts(const std::string& byIdDir, const std::string& mapDir);

} // namespace platform
