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

} // namespace

int main(int argc, char** argv) {
    std::string qemu = "qemu-system-x86_64", kernel, initrd, dir;
    int timeoutSeconds = 240;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        if (key == "--qemu")
            qemu = argv[i + 1];
        else if (key == "--kernel")
            kernel = argv[i + 1];
        else if (key == "--initrd")
            initrd = argv[i + 1];
        else if (key == "--dir")
            dir = argv[i + 1];
        else if (key == "--timeout")
            timeoutSeconds = std::atoi(argv[i + 1]);
    }
    if (kernel.empty() || initrd.empty() || dir.empty()) {
        std::fprintf(stderr, "usage: %s --kernel VMLINUX --initrd CPIO --dir WORKDIR [--qemu PATH] [--timeout S]\n",
                     argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    const char* names[] = {"console", "uart", "usb", "qmp"};
    int listeners[4];
    for (int i = 0; i < 4; ++i) {
        listeners[i] = Listen(dir + "/" + names[i] + ".sock");
        if (listeners[i] < 0) {
            std::fprintf(stderr, "host: cannot listen on %s/%s.sock: %s\n", dir.c_str(), names[i], strerror(errno));
            return 1;
        }
    }

    // One vCPU: software emulation is no faster with two, and the host side
    // keeps a core. qemu connects to our sockets as it starts.
    std::vector<std::string> args = {qemu,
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
                                     kernel,
                                     "-initrd",
                                     initrd,
                                     "-append",
                                     "console=ttyS0 quiet loglevel=3 panic=-1 rdinit=/init",
                                     "-chardev",
                                     "socket,id=con,path=" + dir + "/console.sock",
                                     "-serial",
                                     "chardev:con",
                                     "-chardev",
                                     "socket,id=uart,path=" + dir + "/uart.sock",
                                     "-serial",
                                     "chardev:uart",
                                     "-chardev",
                                     "socket,id=usbchr,path=" + dir + "/usb.sock",
                                     "-device",
                                     "qemu-xhci,id=xhci",
                                     "-device",
                                     "usb-serial,id=ftdi,chardev=usbchr,bus=xhci.0",
                                     "-chardev",
                                     "socket,id=qmp,path=" + dir + "/qmp.sock",
                                     "-mon",
                                     "chardev=qmp,mode=control"};
    auto started = Clock::now();
    pid_t child = ::fork();
    if (child == 0) {
        std::vector<char*> argvQemu;
        for (auto& a : args)
            argvQemu.push_back(a.data());
        argvQemu.push_back(nullptr);
        ::execvp(argvQemu[0], argvQemu.data());
        std::fprintf(stderr, "host: cannot start %s: %s\n", qemu.c_str(), strerror(errno));
        ::_exit(127);
    }

    const auto deadline = started + std::chrono::seconds(timeoutSeconds);
    int fds[4] = {-1, -1, -1, -1};
    int accepted = 0;
    int status = 0;
    bool exited = false;
    auto checkExit = [&] {
        if (!exited && ::waitpid(child, &status, WNOHANG) == child)
            exited = true;
        return exited;
    };
    while (accepted < 4 && Clock::now() < deadline && !checkExit()) {
        pollfd watch[4];
        for (int i = 0; i < 4; ++i)
            watch[i] = {fds[i] < 0 ? listeners[i] : -1, POLLIN, 0};
        if (::poll(watch, 4, 200) <= 0)
            continue;
        for (int i = 0; i < 4; ++i)
            if (watch[i].revents & POLLIN) {
                fds[i] = ::accept4(listeners[i], nullptr, nullptr, SOCK_CLOEXEC);
                accepted += fds[i] >= 0;
            }
    }
    for (int fd : listeners)
        ::close(fd);
    if (accepted < 4) {
        std::printf("host: qemu did not connect to its sockets\n");
        if (!checkExit()) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        return 1;
    }
    const int console = fds[0], qmp = fds[3];
    Unit uart("16550"), usb("FTDI");
    uart.Fd = fds[1];
    usb.Fd = fds[2];
    WriteAll(qmp, "{\"execute\":\"qmp_capabilities\"}\n");

    std::string consoleLine, qmpText;
    bool deleted = false, replugWanted = false, done = false;
    int passed = -1, failed = -1, guestResult = -1;
    Clock::time_point unpluggedAt{}, firstLine{};
    bool sawFirstLine = false;
    int unplugs = 0;

    auto deviceAdd = [&] {
        WriteAll(qmp, "{\"execute\":\"device_add\",\"arguments\":{\"driver\":\"usb-serial\",\"id\":\"ftdi\","
                      "\"chardev\":\"usbchr\",\"bus\":\"xhci.0\"}}\n");
        std::printf("host: device_add sent\n");
        replugWanted = false;
        deleted = false;
    };
    auto onGuestLine = [&](const std::string& line) {
        if (!sawFirstLine) {
            sawFirstLine = true;
            firstLine = Clock::now();
            std::printf("host: guest's first line %.1f s after qemu started\n", MsSince(started) / 1000);
        }
        if (line == "@@unplug") {
            ++unplugs;
            unpluggedAt = Clock::now();
            WriteAll(qmp, "{\"execute\":\"device_del\",\"arguments\":{\"id\":\"ftdi\"}}\n");
            std::printf("host: device_del sent (unplug %d)\n", unplugs);
        } else if (line == "@@vanished") {
            std::printf("host: device_del -> gone seen in the guest: %.0f ms\n", MsSince(unpluggedAt));
        } else if (line == "@@read-end") {
            std::printf("host: device_del -> the waiting read ended: %.0f ms\n", MsSince(unpluggedAt));
        } else if (line == "@@replug") {
            replugWanted = true;
            if (deleted)
                deviceAdd();
        } else if (line.rfind("@@done ", 0) == 0) {
            guestResult = std::atoi(line.c_str() + 7);
            done = true;
        } else {
            int p = 0, f = 0;
            char tail = 0;
            if (std::sscanf(line.c_str(), "%d passed, %d failed%c", &p, &f, &tail) == 2) {
                passed = p;
                failed = f;
            }
            std::printf("%s\n", line.c_str());
        }
    };

    while (!checkExit()) {
        if (Clock::now() > deadline) {
            std::printf("host: the guest did not finish within %d s\n", timeoutSeconds);
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            exited = true;
            break;
        }
        pollfd watch[4] = {{console, POLLIN, 0}, {uart.Fd, POLLIN, 0}, {usb.Fd, POLLIN, 0}, {qmp, POLLIN, 0}};
        if (::poll(watch, 4, 200) <= 0)
            continue;
        char buf[4096];
        for (int i = 0; i < 4; ++i) {
            if (!(watch[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = ::read(watch[i].fd, buf, sizeof buf);
            if (n <= 0) {
                if (n < 0 && errno == EINTR)
                    continue;
                // qemu is going away; the loop ends once it has exited.
                watch[i].fd = -1;
                if (i == 0 || i == 3) {
                    // Let qemu finish on its own; it was asked to stop by the guest
                    // or it failed. Either way waitpid tells.
                    for (int tries = 0; tries < 50 && !checkExit(); ++tries)
                        ::usleep(100000);
                    if (!checkExit()) {
                        ::kill(child, SIGKILL);
                        ::waitpid(child, &status, 0);
                        exited = true;
                    }
                }
                continue;
            }
            if (i == 0) {
                for (ssize_t k = 0; k < n; ++k) {
                    if (buf[k] == '\n') {
                        onGuestLine(consoleLine);
                        consoleLine.clear();
                    } else if (buf[k] != '\r') {
                        consoleLine += buf[k];
                    }
                }
            } else if (i == 1) {
                uart.Take(buf, size_t(n));
            } else if (i == 2) {
                usb.Take(buf, size_t(n));
            } else {
                qmpText.append(buf, size_t(n));
                size_t end;
                while ((end = qmpText.find('\n')) != std::string::npos) {
                    std::string message = qmpText.substr(0, end);
                    qmpText.erase(0, end + 1);
                    if (message.find("\"error\"") != std::string::npos)
                        std::printf("host: qmp: %s\n", message.c_str());
                    if (message.find("DEVICE_DELETED") != std::string::npos &&
                        message.find("\"ftdi\"") != std::string::npos) {
                        deleted = true;
                        if (replugWanted)
                            deviceAdd();
                    }
                }
            }
        }
    }
    if (!consoleLine.empty())
        onGuestLine(consoleLine);
    std::printf("host: %.1f s in all; the unit answered %u commands on the 16550 and %u on the adapter\n",
                MsSince(started) / 1000, uart.Commands(), usb.Commands());
    if (!done || guestResult != 0 || failed != 0 || passed <= 0) {
        std::printf("host: check-devices FAILED%s\n", done ? "" : " (the guest did not finish)");
        return 1;
    }
    return 0;
}
