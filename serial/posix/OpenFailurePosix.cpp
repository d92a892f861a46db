// Why a port does not open, on POSIX systems: the error numbers of open(),
// flock() and the tty checks sorted for the user, and the words for each.
#include "serial/posix/SerialPortPosix.h"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

bool InGroup(gid_t group) {
    if (::getegid() == group)
        return true;
    int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(std::size_t(count > 0 ? count : 0));
    count = ::getgroups(int(groups.size()), groups.data());
    for (int i = 0; i < count; ++i)
        if (groups[std::size_t(i)] == group)
            return true;
    return false;
}

// The user is listed as a member of the group, though this login does not
// have it yet (joined after logging in).
bool ListedInGroup(const group& entry) {
    const passwd* user = ::getpwuid(::geteuid());
    if (!user || !entry.gr_mem)
        return false;
    for (char** member = entry.gr_mem; *member; ++member)
        if (std::strcmp(*member, user->pw_name) == 0)
            return true;
    return false;
}

// Names the group the device really belongs to: not every system calls it
// dialout.
std::string PermissionHint(const std::string& device) {
    struct stat info {};
    if (::stat(device.c_str(), &info) != 0)
        return "permission denied";
    const group* owner = ::getgrgid(info.st_gid);
    if (!owner || (info.st_mode & S_IRWXG) != (S_IRGRP | S_IWGRP) || InGroup(info.st_gid))
        return "permission denied";
    std::string name = owner->gr_name;
    if (ListedInGroup(*owner))
        return "permission denied: you were added to the group '" + name +
               "', but this login does not have it yet; log out and in again";
    return "permission denied: the device belongs to the group '" + name + "'; join it with 'sudo adduser $USER " +
           name + "', then log out and in again";
}

} // namespace

TOpenError OpenErrorOf(int error, const std::string& device) {
    TOpenError result;
    result.Device = device;
    result.SystemText = std::strerror(error);
    switch (error) {
    case 0:
        result.Kind = TOpenFailure::None;
        break;
    case ENOENT:
    case ENOTDIR: {
        // A port-map link whose adapter is unplugged is there; its device is not.
        struct stat link {};
        const bool linkThere = !device.empty() && ::lstat(device.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
        result.Kind = linkThere ? TOpenFailure::Gone : TOpenFailure::Missing;
        break;
    }
    case EACCES:
    case EPERM:
    case EROFS:
        result.Kind = TOpenFailure::NotPermitted;
        break;
    case EBUSY:
    case EWOULDBLOCK: // flock(): another program holds it
        result.Kind = TOpenFailure::Held;
        break;
    case ENOTTY:
    case EISDIR:
        result.Kind = TOpenFailure::NotSerial;
        break;
    case ENXIO:
    case ENODEV:
    case EIO:
        result.Kind = TOpenFailure::Gone;
        break;
    default:
        result.Kind = TOpenFailure::Other;
        break;
    }
    return result;
}

std::string LocalOpenFailureText(const TOpenError& error) {
    switch (error.Kind) {
    case TOpenFailure::NotPermitted:
        return PermissionHint(error.Device);
    case TOpenFailure::Held:
        return "held by another program (a running QM5 Demo, qm5ctl or serial terminal?)";
    case TOpenFailure::Gone:
        return "no device answers there (adapter unplugged, or no such port on this machine)";
    default: // Missing
        return "no such device";
    }
}

} // namespace platform
