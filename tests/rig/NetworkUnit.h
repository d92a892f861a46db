#pragma once
// A unit on another machine, played on this one: qm5sim on a pseudo-terminal
// and a real RFC 2217 server in front of it (ser2net, or our script on
// python3-serial's server side), listening on the loopback address only.
#include <memory>
#include <string>

#include "ChildProcess.h"

namespace rig {

// qm5sim on a fresh pseudo-terminal, linked in a port map of its own (not
// the one the program under test looks at); `logged`: every command it
// answered is in Log().
class SimulatorOnPty {
public:
    explicit SimulatorOnPty(bool logged = true);
    ~SimulatorOnPty();
    SimulatorOnPty(const SimulatorOnPty&) = delete;
    SimulatorOnPty& operator=(const SimulatorOnPty&) = delete;

    // The pseudo-terminal's device, /dev/pts/N.
    const std::string& Device() const { return device_; }
    // The device's line rate as last programmed (by the server); 0 when the
    // device cannot be opened here to look.
    unsigned LineRate() const;
    // Every command the unit answered, as qm5sim logs it ("\"M\\r\" -> ...").
    std::string Log() const;

private:
    TempDir dir_{"qm5-sim"};
    std::unique_ptr<ChildProcess> sim_;
    std::string device_;
};

enum class ServerKind { Ser2net, PySerial };

// How ser2net passes on what the device sends. Readme: as the README sets it
// up, each read sent on at once (chardelay off); the others for the
// benchmark's comparison: ser2net's defaults (a wait of about two
// characters, at least 1 ms, after each character), sending on at a CR,
// and both.
enum class Ser2netSetup { Readme, Defaults, SendOnCr, SendOnCrNoDelay };
const char* Ser2netSetupName(Ser2netSetup setup);

// An RFC 2217 server in front of `device` on 127.0.0.1 and a free port. It
// is listening once constructed; Stop() ends it and waits for its end,
// Start() brings it back on the same port.
class Rfc2217Server {
public:
    Rfc2217Server(ServerKind kind, std::string device, Ser2netSetup setup = Ser2netSetup::Readme);
    ~Rfc2217Server();
    Rfc2217Server(const Rfc2217Server&) = delete;
    Rfc2217Server& operator=(const Rfc2217Server&) = delete;

    // rfc2217://127.0.0.1:PORT
    std::string Address() const;
    unsigned short Port() const { return port_; }
    pid_t Pid() const { return server_ ? server_->Pid() : -1; }
    // What the server wrote, for a failure's message.
    std::string Log() const;

    void Stop();
    void Start();

private:
    bool Launch();

    ServerKind kind_;
    std::string device_;
    Ser2netSetup setup_;
    TempDir dir_{"qm5-rfc2217"};
    unsigned short port_ = 0;
    std::unique_ptr<ChildProcess> server_;
};

// True once something accepts a TCP connection on 127.0.0.1:`port`.
bool Accepts(unsigned short port);

// A TCP client on 127.0.0.1:`port` that holds its connection until dropped;
// constructed once the server has sent its first bytes (the connection is
// served, not just queued).
class HeldConnection {
public:
    explicit HeldConnection(unsigned short port);
    ~HeldConnection();
    HeldConnection(const HeldConnection&) = delete;
    HeldConnection& operator=(const HeldConnection&) = delete;
    bool Served() const { return served_; }
    // The server still holds the connection open (it has not dropped it
    // since, as a server may a client that never answers its negotiation).
    bool StillHeld();

private:
    int socket_ = -1;
    bool served_ = false;
};

} // namespace rig
