#include "serial/SerialIo.h"
#include "ports/PortMap.h"
#include "ports/PortName.h"
#include "serial/PortKinds.h"

namespace platform {
namespace {
TSerialIo* FReplacement = nullptr;

// Sends each port to the backend of its kind; the port it opens is the
// caller's, and the router keeps nothing of it.
class TSerialRouter final : public TSerialIo {
public:
    std::shared_ptr<TSerialPort> Open(const std::string& portName, TOpenError& error) override {
        // The port map is read once, here: the backend gets what it names
        // (a device path, the system's COM name, or a network address).
        const TPortName given = TPortName::FromSystemName(portName);
        const TPortMapTarget mapped = given.Kind ? ResolvePort(given) : TPortMapTarget{};
        if (!mapped.Problem.empty()) {
            error = {TOpenFailure::BadMapEntry, mapped.Entry, mapped.Problem};
            return nullptr;
        }
        const TPortName target = given.Kind ? TPortName::FromSystemName(mapped.System) : given;
        if (!target.Kind) {
            error = {TOpenFailure::Missing, portName, "no kind of port has that name: it wants " + PortKindWords()};
            return nullptr;
        }
        return target.Kind->Backend().Open(target.SystemName(), error);
    }
};

} // namespace

TSerialIo& SerialIo() {
    return FReplacement ? *FReplacement : SystemSerialIo();
}

void SetSerialIo(TSerialIo* io) {
    FReplacement = io;
}

TSerialIo& SystemSerialIo() {
    static TSerialRouter router;
    return router;
}

} // namespace platform
