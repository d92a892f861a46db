/*
 * Builds the table of COM1 to COM20 by resolving each name to a path and asking stat and access
 * about it, then lays the table out as text, with a hint when a group keeps the user out.
 */
#include "PortList.h"

#include "platform/PortMap.h"

#include <cstdio>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm5ctl {

std::vector<TPortEntry> ListPorts() {
    std::vector<TPortEntry> ports;
    for (unsigned n = 1; n <= 20; ++n) {
        TPortEntry entry;
        entry.Number = n;
        std::string path = platform::ResolvePortName("\\\\.\\COM" + std::to_string(n));
        entry.FromPortMap = path == platform::PortMapEntry(n);
        entry.Device = path;
        if (entry.FromPortMap) {
            // readlink writes no terminating null, so the length it returns decides how much is
            // copied. When it fails, Device keeps the link's own path.
            char target[4096];
            ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
            if (length > 0)
                entry.Device.assign(target, std::size_t(length));
        }
        struct stat info {};
        // stat follows links, so a port map link whose target is gone counts as missing.
        entry.Present = ::stat(path.c_str(), &info) == 0;
        entry.Accessible = entry.Present && ::access(path.c_str(), R_OK | W_OK) == 0;
        // getgrgid gives null for a group id without an entry; Group then stays empty and the
        // report leaves the name out.
        if (entry.Present && !entry.Accessible)
            if (const group* owner = ::getgrgid(info.st_gid))
                entry.Group = owner->gr_name;
        ports.push_back(entry);
    }
    return ports;
}

std::string FormatPortList(const std::vector<TPortEntry>& ports) {
    std::string text;
    std::string group;
    for (const auto& port : ports) {
        std::string device = port.Device + (port.FromPortMap ? " (port map)" : "");
        std::string state = !port.Present ? "missing"
                            : port.Accessible
                                ? "present, can be opened"
                                : "present, no access" + (port.Group.empty() ? "" : " (group " + port.Group + ")");
        char line[512];
        std::snprintf(line, sizeof line, "COM%-3u %-44s %s\n", port.Number, device.c_str(), state.c_str());
        text += line;
        // The first group found is the one the hint names, even when later ports belong to
        // another.
        if (port.Present && !port.Accessible && group.empty())
            group = port.Group;
    }
    if (!group.empty())
        text += "To open ports marked 'no access', join the group " + group + ": sudo adduser $USER " + group +
                ", then log out and in again.\n";
    return text;
}

} // namespace qm5ctl
