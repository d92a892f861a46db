#include "ports/PortMapLinux.h"
#include "platform/Clock.h"
#include "ports/PortMap.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace platform {
namespace {

// A held link's mark: ".comN.held" beside "comN".
constexpr const char* kMarkSuffix = ".held";

std::string MarkOf(const std::string& entry) {
    const std::size_t slash = entry.rfind('/');
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    return entry.substr(0, name) + "." + entry.substr(name) + kMarkSuffix;
}

bool ReadLink(const std::string& path, std::string& target) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    if (n <= 0 || n == ssize_t(sizeof buffer))
        return false;
    target.assign(buffer, std::size_t(n));
    return true;
}

} // namespace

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

std::string PortMapEntryIn(const std::string& mapDir, unsigned com) {
    return mapDir.empty() ? std::string() : mapDir + "/com" + std::to_string(com);
}

std::string OnBoardPort(unsigned com) {
    return "/dev/ttyS" + std::to_string(com - 1);
}

std::string PortMapEntry(unsigned portNumber) {
    return PortMapEntryIn(PortMapDirectory(), portNumber);
}

TPortMapTarget ResolvePort(const TPortName& port) {
    TPortMapTarget target;
    target.System = port.SystemName();
    if (!port.IsCom())
        return target;
    target.Entry = PortMapEntry(port.Com);
    struct stat info {};
    target.Mapped = !target.Entry.empty() && lstat(target.Entry.c_str(), &info) == 0;
    if (!target.Mapped) {
        target.System = OnBoardPort(port.Com);
        return target;
    }
    // A link whose text names a port served elsewhere leads to that port;
    // one with a scheme that no kind has leads nowhere.
    std::string text;
    if (S_ISLNK(info.st_mode) && ReadLink(target.Entry, text)) {
        const TPortName linked = TPortName::FromSystemName(text);
        if (!linked.Kind) {
            std::ignore = ReadPortMapText(text, target.Problem);
            target.System.clear();
            return target;
        }
        if (LinkedPortNote(text)) {
            target.System = linked.SystemName();
            return target;
        }
    }
    target.System = target.Entry; // open follows the link to wherever it points now
    return target;
}

std::vector<TPortMapLine> PortMapLines() {
    std::vector<TPortMapLine> lines;
    const std::string mapDir = PortMapDirectory();
    for (unsigned com = 1; com <= kMaxComNumber && !mapDir.empty(); ++com) {
        const TPortMapTarget target = ResolvePort(TPortName::OfCom(com));
        if (!target.Mapped)
            continue;
        TPortMapLine line{com, {}, target.Problem};
        if (!ReadLink(target.Entry, line.Target))
            line.Target = target.Entry + " (not a link)";
        lines.push_back(std::move(line));
    }
    return lines;
}

bool MapPort(unsigned com, const TPortName& target, std::string& error) {
    const std::string mapDir = PortMapDirectory();
    if (mapDir.empty()) {
        error = "there is no port map: neither XDG_CONFIG_HOME nor HOME is an absolute path";
        return false;
    }
    // What the link holds: the device, or the name of a port of another kind.
    std::string text = target.IsCom() ? OnBoardPort(target.Com) : target.SystemName();
    if (!target.IsCom() && !LinkedPortNote(text) && text.front() != '/') {
        char here[PATH_MAX];
        if (!::getcwd(here, sizeof here)) {
            error = std::string("cannot tell the current folder: ") + std::strerror(errno);
            return false;
        }
        text = std::string(here) + "/" + text;
    }
    if (!MakePrivateDirectories(mapDir, error))
        return false;
    TPortMapLock lock(mapDir);
    if (!lock.Held()) {
        error = "the port map " + mapDir + " is busy or cannot be locked";
        return false;
    }
    // Placed under another name and renamed over the entry: whoever opens
    // the number meanwhile finds the old link or the new one.
    const std::string entry = PortMapEntryIn(mapDir, com);
    const std::string temporary = entry + ".new-" + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    if (::symlink(text.c_str(), temporary.c_str()) != 0 || ::rename(temporary.c_str(), entry.c_str()) != 0) {
        error = "cannot link " + entry + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool UnmapPort(unsigned com, std::string& error) {
    const std::string mapDir = PortMapDirectory();
    const std::string entry = PortMapEntryIn(mapDir, com);
    struct stat info {};
    if (entry.empty() || ::lstat(entry.c_str(), &info) != 0) {
        error = "COM" + std::to_string(com) + " has no entry in the port map" +
                (mapDir.empty() ? std::string() : " " + mapDir);
        return false;
    }
    TPortMapLock lock(mapDir);
    if (!lock.Held() || ::unlink(entry.c_str()) != 0) {
        error = "cannot remove " + entry + ": " + (lock.Held() ? std::strerror(errno) : "the port map is busy");
        return false;
    }
    return true;
}

std::string PortMapHint(unsigned com) {
    const std::string entry = PortMapEntry(com);
    return entry.empty() ? std::string()
                         : "to use another device as COM" + std::to_string(com) + ", link it as " + entry;
}

bool MakePrivateDirectories(const std::string& dir, std::string& error) {
    for (std::size_t start = 0; start <= dir.size();) {
        std::size_t slash = dir.find('/', start);
        if (slash == std::string::npos)
            slash = dir.size();
        const std::string path = dir.substr(0, slash);
        start = slash + 1;
        if (path.empty() || path.back() == '/')
            continue;
        if (::mkdir(path.c_str(), 0700) == 0)
            continue;
        const int failure = errno;
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            continue;
        error = failure == EEXIST ? path + " exists and is not a folder"
                                  : "cannot create " + path + ": " + std::strerror(failure);
        return false;
    }
    // Earlier versions made the folder readable for everyone.
    struct stat info {};
    if (::stat(dir.c_str(), &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 077))
        ::chmod(dir.c_str(), info.st_mode & 0700);
    return true;
}

TPortMapLock::TPortMapLock(const std::string& mapDir) {
    if (mapDir.empty())
        return;
    const std::string path = mapDir + "/.lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    // A holder lets go by closing the file (or by ending): wake on that,
    // watched before each try so that no release falls in between. Holders
    // only look at a few links and make one, so the wait is short unless a
    // holder hangs, which must not hang everyone else too.
    int released = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (released >= 0 && ::inotify_add_watch(released, path.c_str(), IN_CLOSE) < 0) {
        ::close(released);
        released = -1; // then look again every few milliseconds
    }
    constexpr std::uint32_t kWaitMs = 3000;
    const std::uint32_t start = SystemTicks();
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            FFd = fd;
            break;
        }
        const int failure = errno;
        const std::uint32_t waited = SystemTicks() - start;
        if (failure == EINTR)
            continue;
        if (failure != EWOULDBLOCK || waited > kWaitMs)
            break;
        pollfd watch{released, POLLIN, 0};
        if (::poll(&watch, 1, released >= 0 ? int(kWaitMs - waited) + 1 : 5) > 0) {
            alignas(inotify_event) char events[1024];
            while (::read(released, events, sizeof events) > 0) {
            }
        }
    }
    if (released >= 0)
        ::close(released);
    if (FFd < 0)
        ::close(fd);
}

TPortMapLock::~TPortMapLock() {
    if (FFd >= 0)
        ::close(FFd);
}

THeldLink::~THeldLink() {
    if (FMark >= 0)
        ::close(FMark);
}

bool THeldLink::Hold(const std::string& entry, const std::string& target, std::string& error) {
    if (FMark >= 0) {
        error = "already holding " + FEntry;
        return false;
    }
    // Made under another name and renamed into place already locked, so
    // that nobody takes a mark that is still being written for a stale one.
    const std::string mark = MarkOf(entry);
    const std::string temporary = mark + "-" + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "cannot create " + temporary + ": " + std::strerror(errno);
        return false;
    }
    const std::string text = target + "\n";
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size()) ||
        ::rename(temporary.c_str(), mark.c_str()) != 0) {
        error = "cannot mark " + entry + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        ::close(fd);
        return false;
    }
    FEntry = entry;
    FTarget = target;
    FMark = fd;
    return true;
}

bool THeldLink::Release() {
    if (FMark < 0)
        return false;
    std::string now;
    const bool removed = ReadLink(FEntry, now) && now == FTarget && ::unlink(FEntry.c_str()) == 0;
    // The mark goes only if it is still this process's: another one may have
    // taken the entry over since.
    const std::string mark = MarkOf(FEntry);
    struct stat mine {};
    struct stat there {};
    if (::fstat(FMark, &mine) == 0 && ::lstat(mark.c_str(), &there) == 0 && mine.st_dev == there.st_dev &&
        mine.st_ino == there.st_ino)
        ::unlink(mark.c_str());
    ::close(FMark);
    FMark = -1;
    return removed;
}

std::vector<std::string> RemoveStaleHeldLinks(const std::string& mapDir) {
    std::vector<std::string> names;
    if (DIR* dir = mapDir.empty() ? nullptr : ::opendir(mapDir.c_str())) {
        while (dirent* entry = ::readdir(dir))
            names.emplace_back(entry->d_name);
        ::closedir(dir);
    }
    std::vector<std::string> removed;
    for (const std::string& name : names) {
        // ".comN.held", or ".comN.held-PID" left by a process that ended
        // while it made one.
        const std::size_t at = name.rfind(kMarkSuffix);
        if (name.rfind(".com", 0) != 0 || at == std::string::npos || at <= 4 ||
            name.find_first_not_of("0123456789", 4) != at)
            continue;
        const std::string rest = name.substr(at + std::strlen(kMarkSuffix));
        if (!rest.empty() &&
            (rest[0] != '-' || rest.size() < 2 || rest.find_first_not_of("0123456789", 1) != std::string::npos))
            continue;
        const std::string mark = mapDir + "/" + name;
        const int fd = ::open(mark.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd); // its process still runs (or the mark cannot be told)
            continue;
        }
        if (rest.empty()) {
            char buffer[PATH_MAX + 1];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            std::string target(buffer, std::size_t(std::max<ssize_t>(n, 0)));
            if (!target.empty() && target.back() == '\n')
                target.pop_back();
            const std::string entry = mapDir + "/" + name.substr(1, at - 1);
            std::string now;
            if (!target.empty() && ReadLink(entry, now) && now == target && ::unlink(entry.c_str()) == 0)
                removed.push_back(entry);
        }
        ::unlink(mark.c_str());
        ::close(fd);
    }
    return removed;
}

} // namespace platform
