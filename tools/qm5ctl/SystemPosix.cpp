#include "System.h"
#include "platform/Wait.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qm5ctl::sys {
namespace {

volatile std::sig_atomic_t stopRequested = 0;
int wakePipe[2] = {-1, -1};

void OnStopSignal(int signal) {
    int saved = errno;
    stopRequested = 1;
    if (wakePipe[1] >= 0) {
        char byte = 1;
        [[maybe_unused]] auto ignored = ::write(wakePipe[1], &byte, 1);
    }
    // A second Ctrl+C should not have to wait for a clean end.
    if (signal == SIGINT)
        std::signal(SIGINT, SIG_DFL);
    errno = saved;
}

} // namespace

bool StderrIsTerminal() {
    return ::isatty(2) == 1;
}

unsigned StderrColumns() {
    winsize size{};
    if (::ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

void WriteStderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void ShowStatusLine(std::string_view line) {
    std::string text = "\r";
    text += line;
    text += "\x1b[K";
    WriteStderr(text);
}

void TreatClosedPipeAsWriteError() {
    std::signal(SIGPIPE, SIG_IGN);
}

void CatchStopSignals() {
    if (wakePipe[0] < 0 && ::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        wakePipe[0] = wakePipe[1] = -1;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
    // Waits on a network server end with the stop too.
    platform::SetStopSignal(wakePipe[0]);
}

bool StopRequested() {
    return stopRequested != 0;
}

bool SleepUnlessStopped(std::uint32_t ms) {
    if (stopRequested)
        return false;
    pollfd watch{wakePipe[0], POLLIN, 0};
    // A signal that comes before poll starts has written to the pipe, so the
    // poll returns at once: no stop can be slept through.
    ::poll(&watch, wakePipe[0] >= 0 ? 1 : 0, int(std::min<std::uint32_t>(ms, 1u << 30)));
    return !stopRequested;
}

} // namespace qm5ctl::sys
