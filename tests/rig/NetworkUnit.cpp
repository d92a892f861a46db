#include "NetworkUnit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace rig {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Waits until `done` holds or `limit` has passed; true if it held.
template <class Condition> bool WaitFor(Condition done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

sockaddr_in Loopback(unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A port the system had free a moment ago. The server binds it a little
// later; one that another program took meanwhile makes the start fail, and
// the start tries another.
unsigned short FreePort() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t size = sizeof address;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("no free TCP port on the loopback address");
    ::close(s);
    return ntohs(address.sin_port);
}

} // namespace

SimulatorOnPty::SimulatorOnPty(bool logged) {
    const fs::path config = dir_.Path / "config";
    fs::create_directories(config);
    sim_ = std::make_unique<ChildProcess>(QM5SIM_PATH,
                                          std::vector<std::string>{"--com", "3", logged ? "--verbose" : "--quiet"},
                                          config, dir_.Path / "sim.out", dir_.Path / "sim.err");
    const fs::path link = config / "qm5-demo" / "ports" / "com3";
    const bool linked = WaitFor(
        [&] {
            std::error_code error;
            return fs::is_symlink(link, error) && fs::exists(link, error);
        },
        20s);
    if (!linked)
        throw std::runtime_error("qm5sim did not start: " + ReadWholeFile(dir_.Path / "sim.err"));
    device_ = fs::read_symlink(link).string();
}

SimulatorOnPty::~SimulatorOnPty() {
    sim_->Kill(SIGTERM);
    if (sim_->Wait(10s) == -1)
        sim_->Kill(SIGKILL);
}

std::string SimulatorOnPty::Log() const {
    return ReadWholeFile(dir_.Path / "sim.err");
}

unsigned SimulatorOnPty::LineRate() const {
    int fd = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    termios settings{};
    const bool read = ::tcgetattr(fd, &settings) == 0;
    ::close(fd);
    if (!read)
        return 0;
    switch (::cfgetospeed(&settings)) {
    case B9600:
        return 9600;
    case B38400:
        return 38400;
    case B115200:
        return 115200;
    default:
        return 0;
    }
}

const char* Ser2netSetupName(Ser2netSetup setup) {
    switch (setup) {
    case Ser2netSetup::Readme:
        return "chardelay: false (README)";
    case Ser2netSetup::Defaults:
        return "ser2net's defaults";
    case Ser2netSetup::SendOnCr:
        return "sendon: CR";
    case Ser2netSetup::SendOnCrNoDelay:
        return "sendon: CR, chardelay: false";
    }
    return "";
}

namespace {

// The connection's options for `setup`, as ser2net.yaml lines.
std::string Ser2netOptions(Ser2netSetup setup) {
    switch (setup) {
    case Ser2netSetup::Readme:
        return "    options:\n      chardelay: false\n";
    case Ser2netSetup::Defaults:
        return "";
    case Ser2netSetup::SendOnCr:
        return "    options:\n      sendon: '\\r'\n";
    case Ser2netSetup::SendOnCrNoDelay:
        return "    options:\n      chardelay: false\n      sendon: '\\r'\n";
    }
    return "";
}

} // namespace

Rfc2217Server::Rfc2217Server(ServerKind kind, std::string device, Ser2netSetup setup)
    : kind_(kind), device_(std::move(device)), setup_(setup) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = FreePort();
        if (Launch())
            return;
        Stop();
    }
    throw std::runtime_error("the RFC 2217 server did not start: " + Log());
}

Rfc2217Server::~Rfc2217Server() {
    Stop();
}

std::string Rfc2217Server::Address() const {
    return "rfc2217://127.0.0.1:" + std::to_string(port_);
}

std::string Rfc2217Server::Log() const {
    return ReadWholeFile(dir_.Path / "server.err") + ReadWholeFile(dir_.Path / "server.out");
}

bool Rfc2217Server::Launch() {
    if (kind_ == ServerKind::Ser2net) {
        // Debian 12's ser2net 4: one connection, telnet with RFC 2217 on
        // the loopback address, the pseudo-terminal without modem lines.
        const fs::path config = dir_.Path / "ser2net.yaml";
        std::ofstream(config) << "%YAML 1.1\n---\n"
                              << "connection: &qm5\n"
                              << "    accepter: telnet(rfc2217),tcp,127.0.0.1," << port_ << "\n"
                              << "    connector: serialdev," << device_ << ",115200n81,local\n"
                              << Ser2netOptions(setup_);
        // -n: in the foreground, no daemon; -u: no UUCP lock files.
        server_ = std::make_unique<ChildProcess>(
            SER2NET_PATH,
            std::vector<std::string>{"-n", "-u", "-c", config.string(), "-P", (dir_.Path / "ser2net.pid").string()},
            std::nullopt, dir_.Path / "server.out", dir_.Path / "server.err");
    } else {
        server_ = std::make_unique<ChildProcess>(
            "/usr/bin/python3", std::vector<std::string>{RFC2217_SERVER_SCRIPT, device_, std::to_string(port_)},
            std::nullopt, dir_.Path / "server.out", dir_.Path / "server.err");
    }
    // Listening once a connection is accepted; a server that ended (its
    // port taken meanwhile) or never listens is a failed start.
    return WaitFor([&] { return server_->Wait(0ms) != -1 || Accepts(port_); }, 20s) && server_->Wait(0ms) == -1;
}

void Rfc2217Server::Stop() {
    if (!server_)
        return;
    server_->Kill(SIGTERM);
    if (server_->Wait(10s) == -1)
        server_->Kill(SIGKILL);
    server_.reset(); // waits for the end of a killed one
}

void Rfc2217Server::Start() {
    Stop();
    // The port was free when the last one ended; a program that takes it
    // meanwhile would fail the start, which says so.
    if (!Launch())
        throw std::runtime_error("the RFC 2217 server did not start again: " + Log());
}

bool Accepts(unsigned short port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(port);
    const bool connected = s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (s >= 0)
        ::close(s);
    return connected;
}

HeldConnection::HeldConnection(unsigned short port) {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(port);
    if (socket_ < 0 || ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return;
    pollfd watch{socket_, POLLIN, 0};
    served_ = ::poll(&watch, 1, 20000) == 1 && (watch.revents & POLLIN);
}

bool HeldConnection::StillHeld() {
    // Whatever the server sent is read; an end of the stream or an error
    // means it let the connection go.
    for (;;) {
        pollfd watch{socket_, POLLIN, 0};
        if (socket_ < 0 || ::poll(&watch, 1, 0) < 0)
            return false;
        if (watch.revents == 0)
            return true;
        char bytes[256];
        if (::recv(socket_, bytes, sizeof bytes, MSG_DONTWAIT) <= 0)
            return false;
    }
}

HeldConnection::~HeldConnection() {
    if (socket_ >= 0)
        ::close(socket_);
}

} // namespace rig
