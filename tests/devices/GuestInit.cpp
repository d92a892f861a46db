// The guest's first process: mounts what the kernel offers, loads the USB
// serial drivers the test needs, runs the cases on the console and powers
// the machine off.
#include "Cases.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

void AttachConsole() {
    int fd = ::open("/dev/console", O_RDWR | O_NOCTTY);
    if (fd < 0)
        return;
    ::dup2(fd, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    if (fd > 2)
        ::close(fd);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

bool LoadModule(const std::string& name) {
    const std::string path = "/modules/" + name + ".ko";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::printf("init: no module %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    long result = ::syscall(SYS_finit_module, fd, "", 0);
    int error = errno;
    ::close(fd);
    if (result != 0 && error != EEXIST) {
        std::printf("init: loading %s failed: %s\n", name.c_str(), std::strerror(error));
        return false;
    }
    return true;
}

} // namespace

int main() {
    ::mkdir("/dev", 0755);
    ::mkdir("/proc", 0755);
    ::mkdir("/sys", 0755);
    ::mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    ::mount("proc", "/proc", "proc", 0, nullptr);
    ::mount("sysfs", "/sys", "sysfs", 0, nullptr);
    AttachConsole();
    std::printf("init: guest up\n");

    int result = 1;
    bool loaded = true;
    for (const char* module : {"usb-common", "usbcore", "xhci-hcd", "xhci-pci", "usbserial", "ftdi_sio"})
        loaded = LoadModule(module) && loaded;
    if (loaded)
        result = guest::RunDeviceCases();
    else
        std::printf("0 passed, 1 failed\n");
    std::printf("@@done %d\n", result);
    std::fflush(stdout);
    ::sync();
    // qemu runs with -no-reboot: a restart ends it.
    ::reboot(RB_AUTOBOOT);
    return result;
}
