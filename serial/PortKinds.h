#pragma once
// The kinds of serial port the program opens, one row each: how a name of
// the kind is written and read, the backend that opens it, and the words
// that help and error texts use for it. Port names (ports/PortName.h), the
// choice of backend at open, the port map's links and qm5ctl's texts all
// come from this table; a new kind is its backend and one row.
#include <cstdint>
#include <span>
#include <string>

namespace platform {

class TSerialIo;
struct TPortName;

struct TPortKind {
    // Its names begin with "<Scheme>://" (the scheme in any case); nullptr
    // for the kinds without one (COM ports, device paths).
    const char* Scheme;
    // Reads `text` as a name of this kind: as a person types it (`typed`)
    // or as the driver names it. False when it is none; for a kind with a
    // scheme, also when it has the scheme but is malformed.
    bool (*Read)(const std::string& text, bool typed, TPortName& name);
    // The backend that opens its ports.
    TSerialIo& (*Backend)();
    // What its names look like, for errors: "a network port rfc2217://host:port".
    const char* Words;
    // The same for help texts, where a line can say more.
    const char* Help;
    // Not null when a link in the port map may hold a name of this kind in
    // place of a device (a port served elsewhere): what the port list says
    // of such a link, which only a connection can check.
    const char* LinkedNote;
    // Its ports are reached over the network (the self-test says how the
    // server answers).
    bool Network;
};

// The backends the rows name, each defined in its backend's files: the
// system's own serial ports (COM names, device paths) and ports served
// over the network.
TSerialIo& LocalSerialIo();
TSerialIo& NetworkSerialIo();

// Every kind. A name with a scheme is read by the kind with that scheme
// only; any other name by the first kind without one that takes it (COM
// ports before device paths, which take every other name the driver gives).
std::span<const TPortKind> PortKinds();

// The kinds a name may be, for an error: "COM1 to COM255, a device path
// such as /dev/ttyUSB0 or a network port rfc2217://host:port".
std::string PortKindWords();
// The same for help texts: "COM1..COM255 (...), a device path ..., or a
// port served over the network, ...".
std::string PortKindHelp();

} // namespace platform
