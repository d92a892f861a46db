#pragma once
// USB serial adapters get COM numbers of their own and keep them, as on
// Windows. An adapter listed under /dev/serial/by-id/ that no port-map entry
// reaches yet gets the lowest free COMn from COM3 up (COM1 and COM2 stay the
// on-board ports), recorded in the port map as a link to its by-id path: the
// same adapter finds its number again after a re-plug or a reboot, and a
// second adapter gets the next one. Entries already in the map, the user's
// own and those of adapters now unplugged, are never changed.
//
// Windows numbers its adapters itself: there nothing is assigned, and the
// list and the descriptions are what the system's COM names reach.
#include "PortMap.h"

#include <string>
#include <vector>

namespace platform {

inline constexpr const char* kSerialById = "/dev/serial/by-id";
inline constexpr unsigned kFirstAdapterPort = 3;
inline constexpr unsigned kLastPort = 20;

// Gives each adapter in `byIdDir` without a number the lowest free one, with
// a link in `mapDir` (made when missing, private to the user). Returns the
// numbers given. One program at a time looks and links, and it first clears
// the links that a simulator which has ended left behind. A full map, a
// folder that cannot be made or written, an adapter that vanishes
// meanwhile: no number, and no error.
std::vector<unsigned> AssignAdapterPorts(const std::string& byIdDir = kSerialById,
                                         const std::string& mapDir = PortMapDirectory());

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

} // namespace platform
