/*
 * Holds the fixed table of port kinds and joins its wording columns into lists for messages.
 */
#include "serial/PortKinds.h"
#include "ports/PortName.h"
#include "serial/SerialIo.h"
#include "serial/rfc2217/NetworkAddress.h"
#include "serial/rfc2217/Rfc2217Port.h"

namespace platform {
namespace {

// The order matters: ReadDevicePath takes any non-empty name from the driver, so placed first it
// would claim "\\.\COM3" before ReadComName saw it. Port names keep pointers to these rows, so the
// table must last as long as they do.
const TPortKind kKinds[] = {
    {nullptr, ReadComName, LocalSerialIo, "COM1 to COM255",
     "COM1..COM255 (through the port map, as in QM5 Demo)", nullptr, false},
    {nullptr, ReadDevicePath, LocalSerialIo, "a device path such as /dev/ttyUSB0", "a device path such as /dev/ttyUSB0",
     nullptr, false},
    {"rfc2217", ReadNetworkName, NetworkSerialIo, "a network port rfc2217://host:port",
     "a port served over the network, rfc2217://host:port",
     "served over the network: tried at the connection check", true},
};

// "a, b or c" (`comma` before the "or" too when `serial`).
std::string Listed(const char* TPortKind::*words, bool serial) {
    std::string text;
    const std::size_t count = std::size(kKinds);
    for (std::size_t i = 0; i < count; ++i) {
        // Only the last joiner differs: three rows give "a, b or c", or "a, b, or c" when
        // `serial`.
        if (i > 0)
            text += i + 1 < count ? ", " : serial ? ", or " : " or ";
        text += kKinds[i].*words;
    }
    return text;
}

} // namespace

std::span<const TPortKind> PortKinds() {
    return kKinds;
}

std::string PortKindWords() {
    return Listed(&TPortKind::Words, false);
}

std::string PortKindHelp() {
    return Listed(&TPortKind::Help, true);
}

} // namespace platform
