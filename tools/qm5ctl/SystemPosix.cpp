#include "System.h"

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

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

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

std::int64_t WallClockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string FormatLocalTime(std::int64_t msSinceEpoch) {
    std::int64_t seconds = msSinceEpoch / 1000, ms = msSinceEpoch % 1000;
    if (ms < 0)
        seconds -= 1, ms += 1000;
    std::time_t time = std::time_t(seconds);
    std::tm local{};
    ::localtime_r(&time, &local);
    long offset = local.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    offset = offset < 0 ? -offset : offset;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, int(ms), sign,
                  offset / 60, offset % 60);
    return text;
}

OutputFile::~OutputFile() {
    Close();
}

bool OutputFile::Create(const std::string& path) {
    Close();
    int fd = 1;
    if (path == "-") {
        own_ = false;
    } else {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            error_ = std::strerror(errno);
            return false;
        }
        own_ = true;
    }
    handle_ = fd;
    struct stat info {};
    sync_ = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    terminal_ = ::isatty(fd) == 1;
    readerGone_ = false;
    return true;
}

bool OutputFile::WriteLine(std::string_view line) {
    const int fd = int(handle_);
    std::string whole(line);
    whole += '\n';
    // One write for the whole line where the system allows: a kill between
    // two lines leaves no part of the next.
    std::size_t done = 0;
    while (done < whole.size()) {
        ssize_t put = ::write(fd, whole.data() + done, whole.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            readerGone_ = put < 0 && errno == EPIPE;
            error_ = put < 0 ? std::strerror(errno) : "nothing written";
            return false;
        }
        done += std::size_t(put);
    }
    if (sync_ && ::fdatasync(fd) != 0 && errno != EINVAL && errno != EROFS) {
        error_ = std::strerror(errno);
        return false;
    }
    return true;
}

bool OutputFile::Close() {
    bool ok = true;
    // A file system may report only here that written data did not arrive
    // (EIO, ENOSPC, EDQUOT on a network file system); EINTR leaves the
    // descriptor closed on Linux.
    if (handle_ >= 0 && own_ && ::close(int(handle_)) != 0 && errno != EINTR) {
        error_ = std::strerror(errno);
        ok = false;
    }
    handle_ = -1;
    return ok;
}

} // namespace qm5ctl::sys
