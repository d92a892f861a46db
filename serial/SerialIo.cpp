#include "serial/SerialIo.h"
#include "ports/PortMap.h"
#include "ports/PortName.h"
#include "serial/rfc2217/Rfc2217Port.h"

namespace platform {
namespace {
TSerialIo* FReplacement = nullptr;

// Sends each port to the services that reach it; the port they open is
// the caller's, and the router keeps nothing of it.
class TSerialRouter final : public TSerialIo {
public:
    std::shared_ptr<TSerialPort> Open(const std::string& portName, TOpenError& error) override {
        // The port map is read once, here: the services get what it names
        // (a device path, the system's COM name, or a network address).
        const TPortName target = TPortName::FromSystemName(ResolvePortName(TPortName::FromSystemName(portName)));
        TSerialIo& io = target.IsNetwork() ? NetworkSerialIo() : LocalSerialIo();
        return io.Open(target.SystemName(), error);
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
