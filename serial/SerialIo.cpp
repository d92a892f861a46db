#include "serial/SerialIo.h"
#include "ports/PortMap.h"
#include "ports/PortName.h"
#include "serial/PortKinds.h"
#include "platform/Wait.h"

#include <map>

namespace platform {
namespace {
TSerialIo* FReplacement = nullptr;

// Sends each port to the services that reach it and keeps their handles
// apart: the router hands out handles of its own.
class TSerialRouter final : public TSerialIo {
public:
    THandle Open(const std::string& portName) override {
        // The port map is read once, here: the services get what it names
        // (a device path, the system's COM name, or a network address).
        const TPortName given = TPortName::FromSystemName(portName);
        const TPortName target = given.Kind ? TPortName::FromSystemName(ResolvePortName(given)) : given;
        if (!target.Kind)
            return NoKind(target.SystemName());
        TSerialIo& io = target.Kind->Backend();
        FLastOpener = &io;
        const THandle inner = io.Open(target.SystemName());
        if (inner == INVALID_HANDLE)
            return INVALID_HANDLE;
        const THandle h = FNext++;
        FRoutes[h] = {&io, inner};
        return h;
    }
    TOpenError LastOpenError() const override {
        return FLastOpener ? FLastOpener->LastOpenError() : FNoKind;
    }
    std::string LastSettingsFailure() const override {
        return FLastOpener ? FLastOpener->LastSettingsFailure() : std::string();
    }
    bool Close(THandle h) override {
        auto it = FRoutes.find(h);
        if (it == FRoutes.end())
            return false;
        const TRoute route = it->second;
        FRoutes.erase(it);
        return route.Io->Close(route.Inner);
    }
    bool Program(THandle h, const TDeviceControl& s) override {
        return Route(h, [&](TSerialIo& io, THandle in) { return io.Program(in, s); });
    }
    bool SetQueueSizes(THandle h, std::uint32_t inBytes, std::uint32_t outBytes) override {
        return Route(h, [&](TSerialIo& io, THandle in) { return io.SetQueueSizes(in, inBytes, outBytes); });
    }
    bool SetTimeLimits(THandle h, const TTimeLimits& limits) override {
        return Route(h, [&](TSerialIo& io, THandle in) { return io.SetTimeLimits(in, limits); });
    }
    bool Purge(THandle h, bool input, bool output) override {
        return Route(h, [&](TSerialIo& io, THandle in) { return io.Purge(in, input, output); });
    }
    bool QueryQueues(THandle h, std::uint32_t& inQueue, std::uint32_t& outQueue) override {
        inQueue = outQueue = 0;
        return Route(h, [&](TSerialIo& io, THandle in) { return io.QueryQueues(in, inQueue, outQueue); });
    }
    bool Read(THandle h, void* buf, std::uint32_t size, std::uint32_t& done) override {
        done = 0;
        return Route(h, [&](TSerialIo& io, THandle in) { return io.Read(in, buf, size, done); });
    }
    bool Write(THandle h, const void* buf, std::uint32_t size, std::uint32_t& done) override {
        done = 0;
        return Route(h, [&](TSerialIo& io, THandle in) { return io.Write(in, buf, size, done); });
    }
    bool GetModemLines(THandle h, std::uint8_t& lines) override {
        lines = 0;
        return Route(h, [&](TSerialIo& io, THandle in) { return io.GetModemLines(in, lines); });
    }
    bool SetModemLine(THandle h, TModemControl line, bool on) override {
        return Route(h, [&](TSerialIo& io, THandle in) { return io.SetModemLine(in, line, on); });
    }
    void WaitForInput(THandle h, std::uint32_t timeoutMs) override {
        if (!Route(h, [&](TSerialIo& io, THandle in) { return io.WaitForInput(in, timeoutMs), true; }))
            WaitForSignalOrMessages(NO_WAITABLE, timeoutMs); // a port closed meanwhile
    }
    void WaitForOutputRoom(THandle h, std::uint32_t timeoutMs) override {
        if (!Route(h, [&](TSerialIo& io, THandle in) { return io.WaitForOutputRoom(in, timeoutMs), true; }))
            SystemWait(NO_WAITABLE, timeoutMs < 2 ? timeoutMs : 2);
    }
    bool Vanished(THandle h) override {
        auto it = FRoutes.find(h);
        return it == FRoutes.end() || it->second.Io->Vanished(it->second.Inner);
    }

private:
    struct TRoute {
        TSerialIo* Io;
        THandle Inner;
    };
    template <class TCall> bool Route(THandle h, TCall call) {
        auto it = FRoutes.find(h);
        if (it == FRoutes.end())
            return false;
        // A copy: the call may run handlers that close the port.
        const TRoute route = it->second;
        return call(*route.Io, route.Inner);
    }
    std::map<THandle, TRoute> FRoutes;
    THandle FNext = 1;
    TSerialIo* FLastOpener = nullptr;
    TOpenError FNoKind;

    // A name with a scheme that no kind of port has.
    THandle NoKind(const std::string& name) {
        FLastOpener = nullptr;
        FNoKind = {TOpenFailure::Missing, name, "no kind of port has that name: it wants " + PortKindWords()};
        return INVALID_HANDLE;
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
