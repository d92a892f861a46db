#include "platform/vcl/DisplayQt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vcl::qt {
namespace {

bool Named(const char* variable) {
    const char* value = std::getenv(variable);
    return value && value[0];
}

// Whether a local X server listens for display ":N" (or ":N.S"). Remote
// displays and other forms are taken as reachable: the toolkit finds out.
bool LocalXServerListens(const std::string& display) {
    if (display.empty() || display[0] != ':')
        return true;
    std::string number;
    for (std::size_t i = 1; i < display.size() && display[i] >= '0' && display[i] <= '9'; ++i)
        number += display[i];
    if (number.empty())
        return true;
    const std::string path = "/tmp/.X11-unix/X" + number;
    // The server listens on the abstract name and on the file; either will do.
    for (bool abstract : {true, false}) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::size_t offset = abstract ? 1 : 0;
        std::memcpy(address.sun_path + offset, path.data(), path.size());
        const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return true;
        const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
        ::close(fd);
        if (connected)
            return true;
    }
    return false;
}

const char* FFailure = nullptr;
int FExitCode = 1;
QtMessageHandler FPreviousHandler = nullptr;

// Active only while the application object is made: the toolkit reports a
// platform it cannot start as a fatal message and would abort after it.
void OnStartupMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtFatalMsg) {
        if (FPreviousHandler)
            FPreviousHandler(type, context, message);
        return;
    }
    std::fprintf(stderr, "%s\n", FFailure);
    std::fflush(stderr);
    std::_Exit(FExitCode);
}

} // namespace

bool DisplayReachable() {
    if (Named("QT_QPA_PLATFORM")) {
        const std::string platform = std::getenv("QT_QPA_PLATFORM");
        if (platform.rfind("xcb", 0) != 0)
            return true;
        return Named("DISPLAY") && LocalXServerListens(std::getenv("DISPLAY"));
    }
    if (Named("WAYLAND_DISPLAY"))
        return true;
    return Named("DISPLAY") && LocalXServerListens(std::getenv("DISPLAY"));
}

std::unique_ptr<QApplication> MakeApplication(int& argc, char** argv, const char* failure, int exitCode) {
    if (!DisplayReachable()) {
        std::fprintf(stderr, "%s\n", failure);
        std::fflush(stderr);
        std::_Exit(exitCode);
    }
    FFailure = failure;
    FExitCode = exitCode;
    FPreviousHandler = qInstallMessageHandler(OnStartupMessage);
    auto app = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(FPreviousHandler);
    return app;
}

} // namespace vcl::qt
