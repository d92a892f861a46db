#pragma once
// The port map's folder on POSIX systems: private to its user, changed by
// one process at a time, and holding links that last only as long as the
// process that placed them.
#include <string>
#include <vector>

namespace platform {

// The link for COM port n in the map folder `mapDir`: "<mapDir>/comN"; empty
// without a port map.
std::string PortMapEntryIn(const std::string& mapDir, unsigned com);

// The n-th on-board serial port, /dev/ttyS(n-1): what COMn opens without a
// link.
std::string OnBoardPort(unsigned com);

// Makes `dir` and any missing parent with mode 0700: the map's links name
// adapters by their serial numbers, which are nobody else's business. A
// `dir` of this user's that others may look into is closed to them. False
// with a reason in `error`.
bool MakePrivateDirectories(const std::string& dir, std::string& error);

// The lock of the map folder `mapDir`, held from construction to
// destruction. Whoever looks at the map to change its links does both under
// it, so that two programs starting together never link one device twice.
// It waits a few seconds at most for another holder; Held() is false when
// the lock could not be had (no folder, no rights, a holder that hangs).
class TPortMapLock {
public:
    explicit TPortMapLock(const std::string& mapDir);
    ~TPortMapLock();
    TPortMapLock(const TPortMapLock&) = delete;
    TPortMapLock& operator=(const TPortMapLock&) = delete;
    bool Held() const { return FFd >= 0; }

private:
    int FFd = -1;
};

// A link of the map that is the map's only while the process that placed it
// runs, such as the simulator's link to its pseudo-terminal. The process
// marks the entry before it places the link and keeps the mark locked; once
// it has ended, however it ended, the next look at the map removes the link,
// so that whoever the kernel hands the target to next (a terminal gets a
// freed pseudo-terminal's number) is not opened as a COM port. Marking,
// placing and releasing are done under the map folder's lock.
class THeldLink {
public:
    THeldLink() = default;
    // Only drops the mark's lock: a link left behind is then a stale one.
    ~THeldLink();
    THeldLink(const THeldLink&) = delete;
    THeldLink& operator=(const THeldLink&) = delete;

    // Marks `entry` (a link of the map, made next) as leading to `target`
    // for as long as this process holds it. False with a reason in `error`.
    bool Hold(const std::string& entry, const std::string& target, std::string& error);
    // Removes the link if it still leads to the target, and the mark; true
    // if the link was removed.
    bool Release();

private:
    std::string FEntry, FTarget;
    int FMark = -1;
};

// Removes from `mapDir` the held links whose processes have ended, with
// their marks; links without a mark (the user's own) stay. Returns the
// entries removed. Called under the map folder's lock.
std::vector<std::string> RemoveStaleHeldLinks(const std::string& mapDir);

} // namespace platform
