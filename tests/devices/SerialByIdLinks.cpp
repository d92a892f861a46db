/*
 * Keeps by-id links for USB serial ports in step with kernel uevents read from a netlink socket.
 * Start binds the socket, links the ports already in sysfs, then hands over to a thread in Follow,
 * which passes tty add and remove events to Added and Removed until Stop wakes it. Added builds a
 * link's name from sysfs attributes, while Removed finds links by their target text. The mutex
 * covers just the last node and its time, which other threads read.
 */
#include "SerialByIdLinks.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace guest {
namespace {

constexpr const char* kByIdDir = "/dev/serial/by-id";

// A file that cannot be opened gives "", the same as an empty attribute, and ByIdName relies on
// that for optional ones.
std::string ReadAttribute(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

// As udev makes a USB string part of a name: runs of blanks become one
// underscore, the ends are trimmed, anything outside a safe set becomes an
// underscore too.
std::string NamePart(const std::string& text) {
    std::string out;
    bool blank = false;
    for (char ch : text) {
        if (std::isspace(static_cast<unsigned char>(ch))) {
            // A blank is only noted here and written before the next visible character, so leading
            // and trailing ones vanish: " USB  UART " gives "USB_UART".
            blank = !out.empty();
            continue;
        }
        if (blank)
            out += '_';
        blank = false;
        out += std::isalnum(static_cast<unsigned char>(ch)) || std::strchr("#+-.:=@_", ch) ? ch : '_';
    }
    return out;
}

std::string Parent(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

bool IsUsbPort(const std::string& name) {
    return name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0;
}

void MakeFolders() {
    ::mkdir("/dev/serial", 0755);
    ::mkdir(kByIdDir, 0755);
}

} // namespace

std::string SerialByIdLinks::ByIdName(const std::string& name) {
    // /sys/class/tty/ttyUSB0 -> .../1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0: the
    // interface two folders above the tty, its USB device above that.
    char resolved[PATH_MAX];
    if (!::realpath(("/sys/class/tty/" + name).c_str(), resolved))
        return {};
    const std::string port = Parent(Parent(resolved));
    const std::string interface = Parent(port);
    const std::string device = Parent(interface);
    const std::string number = ReadAttribute(interface + "/bInterfaceNumber");
    const std::string vendor = NamePart(ReadAttribute(device + "/manufacturer"));
    const std::string model = NamePart(ReadAttribute(device + "/product"));
    if (number.empty() || model.empty())
        return {};
    // Manufacturer "FTDI", product "USB UART", serial "A1", interface "00" and port 0 give
    // usb-FTDI_USB_UART_A1-if00-port0. Without a manufacturer string the vendor id takes its
    // place.
    std::string id = "usb-" + (vendor.empty() ? ReadAttribute(device + "/idVendor") : vendor) + "_" + model;
    if (std::string serial = NamePart(ReadAttribute(device + "/serial")); !serial.empty())
        id += "_" + serial;
    id += "-if" + number;
    // Ports of usb-serial drivers carry their number on the adapter.
    if (std::string portNumber = ReadAttribute(port + "/port_number"); !portNumber.empty())
        id += "-port" + portNumber;
    return id;
}

bool SerialByIdLinks::Start() {
    events_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1; // the kernel's own announcements
    if (events_ < 0 || ::bind(events_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        Stop();
        return false;
    }
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_ < 0) {
        Stop();
        return false;
    }
    // Ports there before the events were heard.
    MakeFolders();
    // Scanning after the bind leaves no gap in which a new port goes unseen. One found both here
    // and as an event is merely linked again.
    if (DIR* dir = ::opendir("/sys/class/tty")) {
        while (dirent* entry = ::readdir(dir))
            if (IsUsbPort(entry->d_name))
                Added(entry->d_name);
        ::closedir(dir);
    }
    thread_ = std::thread([this] { Follow(); });
    return true;
}

void SerialByIdLinks::Stop() {
    // The write makes Follow's poll return, and the join comes before the closing so that the
    // thread never polls a closed descriptor. A second call finds nothing to join or close.
    if (thread_.joinable()) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stop_, &one, sizeof one);
        thread_.join();
    }
    for (int* fd : {&events_, &stop_})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

std::string SerialByIdLinks::LastAddedNode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastNode_;
}

SerialByIdLinks::Clock::time_point SerialByIdLinks::LastAddedAt() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastAt_;
}

void SerialByIdLinks::Follow() {
    std::vector<char> message(16384);
    for (;;) {
        pollfd watch[2] = {{events_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(watch, 2, -1) < 0)
            continue;
        if (watch[1].revents)
            return;
        // One byte is held back for the NUL added below, which stops strlen inside the buffer even
        // when the last field has no end of its own.
        ssize_t n = ::recv(events_, message.data(), message.size() - 1, 0);
        if (n <= 0)
            continue;
        message[std::size_t(n)] = '\0';
        // "add@/devices/...", then KEY=value fields, each ending with a NUL.
        std::string action, subsystem, name;
        // "ACTION=add" is 10 characters, so the next field starts 11 further on.
        for (std::size_t at = 0; at < std::size_t(n); at += std::strlen(&message[at]) + 1) {
            const std::string field = &message[at];
            if (field.rfind("ACTION=", 0) == 0)
                action = field.substr(7);
            else if (field.rfind("SUBSYSTEM=", 0) == 0)
                subsystem = field.substr(10);
            else if (field.rfind("DEVNAME=", 0) == 0)
                name = field.substr(8);
        }
        if (subsystem != "tty" || !IsUsbPort(name))
            continue;
        if (action == "add") {
            Added(name);
            // For the host, which measures from its device_add.
            std::printf("@@node-added\n");
            std::fflush(stdout);
        } else if (action == "remove")
            Removed(name);
    }
}

void SerialByIdLinks::Added(const std::string& name) {
    // Taken before the sysfs reads and the linking, so times measured from it include that work.
    const auto at = Clock::now();
    const std::string id = ByIdName(name);
    if (!id.empty()) {
        MakeFolders();
        const std::string link = std::string(kByIdDir) + "/" + id;
        ::unlink(link.c_str());
        // Relative to the by-id folder, "../../ttyUSB1" is /dev/ttyUSB1; Removed compares this
        // exact text. symlink fails on an existing name, hence the unlink first.
        [[maybe_unused]] int linked = ::symlink(("../../" + name).c_str(), link.c_str());
    }
    // Locked only after the linking, so whoever reads the new node finds its link already
    // attempted. A port without a by-id name is still recorded.
    std::lock_guard<std::mutex> lock(mutex_);
    lastNode_ = "/dev/" + name;
    lastAt_ = at;
}

void SerialByIdLinks::Removed(const std::string& name) {
    const std::string target = "../../" + name;
    DIR* dir = ::opendir(kByIdDir);
    if (!dir)
        return;
    // Gathered first and unlinked after the listing, since deleting entries during readdir may
    // disturb it. A link already pointing at another node does not match and stays.
    std::vector<std::string> gone;
    while (dirent* entry = ::readdir(dir)) {
        const std::string link = std::string(kByIdDir) + "/" + entry->d_name;
        char text[PATH_MAX];
        ssize_t n = ::readlink(link.c_str(), text, sizeof text - 1);
        if (n > 0 && std::string(text, std::size_t(n)) == target)
            gone.push_back(link);
    }
    ::closedir(dir);
    for (const std::string& link : gone)
        ::unlink(link.c_str());
}

} // namespace guest
