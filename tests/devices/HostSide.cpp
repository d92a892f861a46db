// The host side of make check-devices: starts qemu with the guest, answers
// on the guest's 16550 UART and on its FTDI USB adapter as a QM5 unit does,
// pulls the adapter out and plugs it back in through qemu's control socket
// (QMP) when the guest asks, and passes the guest's console on as the test's
// output. Exits 0 when the guest reports all its cases passed.
//
//   qm5-device-host --qemu qemu-system-x86_64 --kernel vmlinux --initrd guest.cpio
//                   --dir WORKDIR [--timeout SECONDS]
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "HealthyUnit.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

int Listen(const std::string& path) {
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path)
        return -1;
    std::strcpy(address.sun_path, path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// A QM5 unit on one line: CR-terminated commands, fixed-length replies.
class Unit {
public:
    explicit Unit(const char* name) : name_(name) {}
    int Fd = -1;

    void Take(const char* bytes, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            char ch = bytes[i];
            if (ch == '\r') {
                Answer(line_);
                line_.clear();
            } else if (ch != '\n' && line_.size() < 64) {
                line_ += ch;
            }
        }
    }
    unsigned Commands() const { return commands_; }

private:
    void Answer(const std::string& command) {
        ++commands_;
        std::optional<std::string> reply = rig::HealthyAnswer(command);
        if (!reply)
            return; // no answer to anything else, as a unit would not
        WriteAll(Fd, *reply + "\r");
    }
    const char* name_;
    std::string line_;
    unsigned commands_ = 0;
};

struct HostOptions {
    std::string Qemu = "qemu-system-x86_64", Kernel, Initrd, Dir;
    int TimeoutSeconds = 240;
};

bool ParseArguments(int argc, char** argv, HostOptions& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        if (key == "--qemu")
            options.Qemu = argv[i + 1];
        else if (key == "--kernel")
            options.Kernel = argv[i + 1];
        else if (key == "--initrd")
            options.Initrd = argv[i + 1];
        else if (key == "--dir")
            options.Dir = argv[i + 1];
        else if (key == "--timeout")
            options.TimeoutSeconds = std::atoi(argv[i + 1]);
    }
    return !options.Kernel.empty() && !options.Initrd.empty() && !options.Dir.empty();
}

// The adapter's serial number, the same after every re-plug as a real
// adapter's (qemu's own names the USB port it sits on, which changes).
constexpr const char* kAdapterSerial = "QM5A0001";

// The sockets qemu connects to, in this order.
constexpr int kConsole = 0, kUart = 1, kUsb = 2, kQmp = 3, kSockets = 4;
const char* const kSocketNames[kSockets] = {"console", "uart", "usb", "qmp"};

// One vCPU: software emulation is no faster with two, and the host side
// keeps a core. qemu connects to our sockets as it starts.
std::vector<std::string> QemuArguments(const HostOptions& o) {
    return {o.Qemu,
            "-nodefaults",
            "-no-user-config",
            "-display",
            "none",
            "-machine",
            "pc",
            "-m",
            "256",
            "-smp",
            "1",
            "-no-reboot",
            "-kernel",
            o.Kernel,
            "-initrd",
            o.Initrd,
            "-append",
            "console=ttyS0 quiet loglevel=3 panic=-1 rdinit=/init",
            "-chardev",
            "socket,id=con,path=" + o.Dir + "/console.sock",
            "-serial",
            "chardev:con",
            "-chardev",
            "socket,id=uart,path=" + o.Dir + "/uart.sock",
            "-serial",
            "chardev:uart",
            "-chardev",
            "socket,id=usbchr,path=" + o.Dir + "/usb.sock",
            "-device",
            "qemu-xhci,id=xhci",
            "-device",
            std::string("usb-serial,id=ftdi,chardev=usbchr,bus=xhci.0,serial=") + kAdapterSerial,
            "-chardev",
            "socket,id=qmp,path=" + o.Dir + "/qmp.sock",
            "-mon",
            "chardev=qmp,mode=control"};
}

// qemu as our child: started, watched for its end, ended.
class QemuProcess {
public:
    void Start(std::vector<std::string> args) {
        child_ = ::fork();
        if (child_ == 0) {
            std::vector<char*> argvQemu;
            for (auto& a : args)
                argvQemu.push_back(a.data());
            argvQemu.push_back(nullptr);
            ::execvp(argvQemu[0], argvQemu.data());
            std::fprintf(stderr, "host: cannot start %s: %s\n", args[0].c_str(), strerror(errno));
            ::_exit(127);
        }
    }
    bool Exited() {
        if (!exited_ && ::waitpid(child_, &status_, WNOHANG) == child_)
            exited_ = true;
        return exited_;
    }
    void Kill() {
        ::kill(child_, SIGKILL);
        ::waitpid(child_, &status_, 0);
        exited_ = true;
    }
    // Lets qemu finish on its own (the guest asked it to stop, or it
    // failed), for up to 5 s; then ends it.
    void AwaitEnd() {
        for (int tries = 0; tries < 50 && !Exited(); ++tries)
            ::usleep(100000);
        if (!Exited())
            Kill();
    }

private:
    pid_t child_ = -1;
    int status_ = 0;
    bool exited_ = false;
};

// Takes qemu's connection on each socket; false when it did not make them all
// before the deadline or ended first.
bool AcceptAll(const int (&listeners)[kSockets], int (&fds)[kSockets], QemuProcess& qemu, Clock::time_point deadline) {
    int accepted = 0;
    while (accepted < kSockets && Clock::now() < deadline && !qemu.Exited()) {
        pollfd watch[kSockets];
        for (int i = 0; i < kSockets; ++i)
            watch[i] = {fds[i] < 0 ? listeners[i] : -1, POLLIN, 0};
        if (::poll(watch, kSockets, 200) <= 0)
            continue;
        for (int i = 0; i < kSockets; ++i)
            if (watch[i].revents & POLLIN) {
                fds[i] = ::accept4(listeners[i], nullptr, nullptr, SOCK_CLOEXEC);
                accepted += fds[i] >= 0;
            }
    }
    return accepted == kSockets;
}

// The guest's side of the run: its console lines (its requests to pull the
// adapter out and back in, its result) and qemu's control replies.
class GuestSession {
public:
    GuestSession(int qmp, Clock::time_point started) : qmp_(qmp), started_(started) {
        WriteAll(qmp_, "{\"execute\":\"qmp_capabilities\"}\n");
    }

    void TakeConsole(const char* bytes, size_t size) {
        for (size_t k = 0; k < size; ++k) {
            if (bytes[k] == '\n') {
                OnGuestLine(consoleLine_);
                consoleLine_.clear();
            } else if (bytes[k] != '\r') {
                consoleLine_ += bytes[k];
            }
        }
    }
    void TakeQmp(const char* bytes, size_t size) {
        qmpText_.append(bytes, size);
        size_t end;
        while ((end = qmpText_.find('\n')) != std::string::npos) {
            std::string message = qmpText_.substr(0, end);
            qmpText_.erase(0, end + 1);
            if (message.find("\"error\"") != std::string::npos)
                std::printf("host: qmp: %s\n", message.c_str());
            if (message.find("DEVICE_DELETED") != std::string::npos && message.find("\"ftdi\"") != std::string::npos) {
                deleted_ = true;
                if (replugWanted_)
                    DeviceAdd();
            }
        }
    }
    // A last console line without its line end.
    void Finish() {
        if (!consoleLine_.empty())
            OnGuestLine(consoleLine_);
    }
    bool Done() const { return done_; }
    bool Passed() const { return done_ && guestResult_ == 0 && failed_ == 0 && passed_ > 0; }

private:
    void DeviceAdd() {
        WriteAll(qmp_,
                 std::string("{\"execute\":\"device_add\",\"arguments\":{\"driver\":\"usb-serial\",\"id\":\"ftdi\","
                             "\"chardev\":\"usbchr\",\"bus\":\"xhci.0\",\"serial\":\"") +
                     kAdapterSerial + "\"}}\n");
        addedAt_ = Clock::now();
        std::printf("host: device_add sent\n");
        replugWanted_ = false;
        deleted_ = false;
    }
    void OnGuestLine(const std::string& line) {
        if (!sawFirstLine_) {
            sawFirstLine_ = true;
            std::printf("host: guest's first line %.1f s after qemu started\n", MsSince(started_) / 1000);
        }
        if (line == "@@unplug") {
            ++unplugs_;
            unpluggedAt_ = Clock::now();
            WriteAll(qmp_, "{\"execute\":\"device_del\",\"arguments\":{\"id\":\"ftdi\"}}\n");
            std::printf("host: device_del sent (unplug %d)\n", unplugs_);
        } else if (line == "@@vanished") {
            std::printf("host: device_del -> gone seen in the guest: %.0f ms\n", MsSince(unpluggedAt_));
        } else if (line == "@@read-end") {
            std::printf("host: device_del -> the waiting read ended: %.0f ms\n", MsSince(unpluggedAt_));
        } else if (line == "@@node-added") {
            std::printf("host: device_add -> the node in the guest: %.0f ms\n", MsSince(addedAt_));
        } else if (line == "@@first-reading") {
            // Printed as a figure of the guest's case that asked for it.
            std::printf("    device_add -> first reading after it: %.0f ms\n", MsSince(addedAt_));
        } else if (line == "@@replug") {
            replugWanted_ = true;
            if (deleted_)
                DeviceAdd();
        } else if (line.rfind("@@done ", 0) == 0) {
            guestResult_ = std::atoi(line.c_str() + 7);
            done_ = true;
        } else {
            int p = 0, f = 0;
            char tail = 0;
            if (std::sscanf(line.c_str(), "%d passed, %d failed%c", &p, &f, &tail) == 2) {
                passed_ = p;
                failed_ = f;
            }
            std::printf("%s\n", line.c_str());
        }
    }

    const int qmp_;
    const Clock::time_point started_;
    std::string consoleLine_, qmpText_;
    bool deleted_ = false, replugWanted_ = false, done_ = false;
    int passed_ = -1, failed_ = -1, guestResult_ = -1;
    Clock::time_point unpluggedAt_{}, addedAt_{};
    bool sawFirstLine_ = false;
    int unplugs_ = 0;
};

// Passes the bytes of each socket on until qemu has ended or the deadline.
void Serve(const int (&fds)[kSockets], Unit& uart, Unit& usb, GuestSession& guest, QemuProcess& qemu,
           Clock::time_point deadline, int timeoutSeconds) {
    while (!qemu.Exited()) {
        if (Clock::now() > deadline) {
            std::printf("host: the guest did not finish within %d s\n", timeoutSeconds);
            qemu.Kill();
            break;
        }
        pollfd watch[kSockets];
        for (int i = 0; i < kSockets; ++i)
            watch[i] = {fds[i], POLLIN, 0};
        if (::poll(watch, kSockets, 200) <= 0)
            continue;
        char buf[4096];
        for (int i = 0; i < kSockets; ++i) {
            if (!(watch[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = ::read(watch[i].fd, buf, sizeof buf);
            if (n <= 0) {
                if (n < 0 && errno == EINTR)
                    continue;
                // qemu is going away; the loop ends once it has exited.
                watch[i].fd = -1;
                if (i == kConsole || i == kQmp)
                    qemu.AwaitEnd();
                continue;
            }
            if (i == kConsole)
                guest.TakeConsole(buf, size_t(n));
            else if (i == kUart)
                uart.Take(buf, size_t(n));
            else if (i == kUsb)
                usb.Take(buf, size_t(n));
            else
                guest.TakeQmp(buf, size_t(n));
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    HostOptions options;
    if (!ParseArguments(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s --kernel VMLINUX --initrd CPIO --dir WORKDIR [--qemu PATH] [--timeout S]\n",
                     argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    int listeners[kSockets];
    for (int i = 0; i < kSockets; ++i) {
        listeners[i] = Listen(options.Dir + "/" + kSocketNames[i] + ".sock");
        if (listeners[i] < 0) {
            std::fprintf(stderr, "host: cannot listen on %s/%s.sock: %s\n", options.Dir.c_str(), kSocketNames[i],
                         strerror(errno));
            return 1;
        }
    }

    const auto started = Clock::now();
    const auto deadline = started + std::chrono::seconds(options.TimeoutSeconds);
    QemuProcess qemu;
    qemu.Start(QemuArguments(options));
    int fds[kSockets] = {-1, -1, -1, -1};
    const bool connected = AcceptAll(listeners, fds, qemu, deadline);
    for (int fd : listeners)
        ::close(fd);
    if (!connected) {
        std::printf("host: qemu did not connect to its sockets\n");
        if (!qemu.Exited())
            qemu.Kill();
        return 1;
    }

    Unit uart("16550"), usb("FTDI");
    uart.Fd = fds[kUart];
    usb.Fd = fds[kUsb];
    GuestSession guest(fds[kQmp], started);
    Serve(fds, uart, usb, guest, qemu, deadline, options.TimeoutSeconds);
    guest.Finish();
    std::printf("host: %.1f s in all; the unit answered %u commands on the 16550 and %u on the adapter\n",
                MsSince(started) / 1000, uart.Commands(), usb.Commands());
    if (!guest.Passed()) {
        std::printf("host: check-devices FAILED%s\n", guest.Done() ? "" : " (the guest did not finish)");
        return 1;
    }
    return 0;
}
