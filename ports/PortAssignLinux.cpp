#include "ports/PortAssignLinux.h"
#include "ports/PortMapLinux.h"
#include "serial/posix/SerialPortPosix.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

bool Exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::string LinkText(const std::string& path) {
    char target[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, size_t(n)) : std::string();
}

// The device a path ends at, or "" when it dangles.
std::string Canonical(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

std::string BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An on-board port node exists for every UART the kernel reserves room for;
// its sysfs type is 0 when there is no UART behind it.
bool UartBehind(const std::string& device) {
    std::ifstream type("/sys/class/tty/" + BaseName(device) + "/type");
    int value = -1;
    return !(type >> value) || value != 0;
}

} // namespace

std::vector<unsigned> AssignAdapterPorts(const std::string& byIdDir, const std::string& mapDir) {
    if (mapDir.empty())
        return {};
    std::vector<std::string> adapters;
    if (DIR* dir = ::opendir(byIdDir.c_str())) {
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                adapters.push_back(byIdDir + "/" + entry->d_name);
        ::closedir(dir);
    }
    std::vector<unsigned> given;
    struct stat folder {};
    if (adapters.empty() && ::stat(mapDir.c_str(), &folder) != 0)
        return given; // nothing to link, and nothing stale to remove
    std::string error;
    if (!MakePrivateDirectories(mapDir, error))
        return given;
    // Two programs that both saw a number free would both link the adapter.
    TPortMapLock lock(mapDir);
    if (!lock.Held())
        return given;
    RemoveStaleHeldLinks(mapDir);
    if (adapters.empty())
        return given;
    // The same order on every start, so numbers do not depend on the folder's.
    std::sort(adapters.begin(), adapters.end());

    // What the map reaches already: link texts and the devices they end at.
    std::vector<std::string> reached;
    for (unsigned com = 1; com <= kLastPort; ++com) {
        std::string entry = PortMapEntryIn(mapDir, com);
        if (!Exists(entry))
            continue;
        reached.push_back(LinkText(entry));
        if (std::string device = Canonical(entry); !device.empty())
            reached.push_back(device);
    }
    unsigned next = kFirstAdapterPort;
    for (const std::string& adapter : adapters) {
        std::string device = Canonical(adapter);
        if (device.empty())
            continue; // its device went away since the folder was read
        if (std::find(reached.begin(), reached.end(), adapter) != reached.end() ||
            std::find(reached.begin(), reached.end(), device) != reached.end())
            continue;
        // The lowest number without an entry (the user may make one at any
        // moment: a taken one means the next).
        for (; next <= kLastPort; ++next) {
            if (Exists(PortMapEntryIn(mapDir, next)))
                continue;
            if (::symlink(adapter.c_str(), PortMapEntryIn(mapDir, next).c_str()) == 0) {
                given.push_back(next++);
                reached.push_back(adapter);
                break;
            }
            if (errno != EEXIST)
                return given; // the folder cannot be written
        }
        if (next > kLastPort)
            break; // full: the rest get no number
    }
    return given;
}

std::vector<unsigned> AssignAdapterPorts() {
    return AssignAdapterPorts(kSerialById, PortMapDirectory());
}

std::string PortHolder(unsigned com) {
    const std::string entry = PortMapEntry(com);
    const std::string target = entry.empty() ? std::string() : LinkText(entry);
    return target.rfind(std::string(kSerialById) + "/", 0) == 0 ? target : std::string();
}

std::vector<TPortRow> ListPorts(const std::string& mapDir) {
    std::vector<TPortRow> rows;
    for (unsigned com = 1; com <= kLastPort; ++com) {
        TPortRow row;
        row.Com = com;
        std::string entry = PortMapEntryIn(mapDir, com);
        bool linked = Exists(entry);
        row.Device = linked ? LinkText(entry) : OnBoardPort(com);
        if (std::string problem;
            linked && !TPortName::FromSystemName(row.Device).Kind && !ReadPortMapText(row.Device, problem)) {
            row.Reason = problem; // a scheme that no kind has: it leads nowhere
            rows.push_back(std::move(row));
            continue;
        }
        if (const char* note = linked ? LinkedPortNote(row.Device) : nullptr) {
            // Only a connection tells whether it answers there.
            row.Present = row.Openable = true;
            row.Reason = note;
            rows.push_back(std::move(row));
            continue;
        }
        std::string path = linked ? entry : row.Device;
        struct stat info {};
        row.Present = ::stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode) && (linked || UartBehind(path));
        if (!row.Present) {
            row.Reason = linked ? "not plugged in" : "nothing connected";
        } else if (::access(path.c_str(), R_OK | W_OK) == 0) {
            row.Openable = true;
        } else {
            // In the same words as a connection check that failed on it.
            row.Reason = OpenFailureText(OpenErrorOf(errno, path));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string DescribePort(unsigned com, const std::string& mapDir) {
    std::string entry = PortMapEntryIn(mapDir, com);
    if (Exists(entry)) {
        std::string target = LinkText(entry);
        if (LinkedPortNote(target))
            return target;
        if (std::string problem; !TPortName::FromSystemName(target).Kind && !ReadPortMapText(target, problem))
            return target + ": " + problem;
        std::string name = target.rfind(std::string(kSerialById) + "/", 0) == 0 ? BaseName(target) : target;
        return Canonical(entry).empty() ? name + ": nothing connected" : name;
    }
    std::string device = OnBoardPort(com);
    struct stat info {};
    if (::stat(device.c_str(), &info) == 0 && S_ISCHR(info.st_mode) && UartBehind(device))
        return device;
    return "nothing connected";
}

} // namespace platform
