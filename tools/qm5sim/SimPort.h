#pragma once
// The simulator's end of the line: a fresh pseudo-terminal that the port map
// links as comN, or a real serial device; and the link itself.
#include <cstdint>
#include <string>

namespace qm5sim {

// A pseudo-terminal: the simulator reads and writes the master; the program
// opens the slave. `Kept` is a descriptor of the slave that the simulator
// holds open (and never reads, and never locks) so that the master never
// sees a hang-up while the program has the port closed: no POLLHUP to spin
// on and no EIO, however often the program closes and reopens.
struct Pty {
    int Master = -1;
    int Kept = -1;
    std::string SlavePath;
};

// Opens a pseudo-terminal, both ends non-blocking, the slave raw (so that a
// CR stays a CR before the program programs the line). Returns false with a
// message in `error`.
bool OpenPty(Pty& pty, std::string& error);
void ClosePty(Pty& pty);

// Opens a serial device for the unit's end of a cable: exclusive (flock and
// TIOCEXCL), non-blocking, raw 8N1 at `baud`, no flow control, DTR and RTS
// on. A rate without a termios constant goes through the kernel's
// arbitrary-rate request. Returns the descriptor, or -1 with a message in `error`.
int OpenDevice(const std::string& path, std::uint32_t baud, std::string& error);
void CloseDevice(int fd);

// Whether `entry` may become the simulator's link: when there is none, when
// it is a link whose target no longer exists (noted in `note`), and with
// `force` when it is a link to something that exists or any other file.
bool MayPlaceLink(const std::string& entry, bool force, std::string& note, std::string& error);

// Makes `entry` a symbolic link to `target`, atomically.
bool PlaceLink(const std::string& entry, const std::string& target, std::string& error);

} // namespace qm5sim
