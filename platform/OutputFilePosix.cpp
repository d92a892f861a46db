#include "OutputFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr const char* kNotADiskFile = "not a file on a disk (a pipe or a device)";
constexpr const char* kStoppedWaiting = "stopped while waiting for the reader of the pipe";
// How often an open looks again for the reader of a pipe.
constexpr int kReaderLookMs = 50;

} // namespace

OutputFile::~OutputFile() {
    Close();
}

bool OutputFile::Create(const std::string& path, bool diskFileOnly) {
    Close();
    interrupted_ = false;
    int fd = 1;
    if (path == "-") {
        own_ = false;
    } else {
        struct stat before {};
        if (diskFileOnly && ::stat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode)) {
            error_ = kNotADiskFile;
            return false;
        }
        // Without waiting in the open: a pipe without a reader refuses at
        // once (ENXIO) and is looked at again until one comes, or a stop.
        for (;;) {
            if (stopRequested_ && stopRequested_()) {
                interrupted_ = true;
                error_ = kStoppedWaiting;
                return false;
            }
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
            if (fd >= 0 || (errno != ENXIO && errno != EINTR))
                break;
            if (errno == ENXIO && diskFileOnly) {
                error_ = kNotADiskFile;
                return false;
            }
            if (errno == ENXIO)
                ::poll(nullptr, 0, kReaderLookMs);
        }
        if (fd < 0) {
            error_ = std::strerror(errno);
            return false;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        own_ = true;
    }
    handle_ = fd;
    struct stat info {};
    sync_ = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (diskFileOnly && !sync_) {
        Close();
        error_ = kNotADiskFile;
        return false;
    }
    // Standard output may be a file with lines in it already (>>).
    const off_t at = sync_ ? ::lseek(fd, 0, SEEK_CUR) : 0;
    whole_ = sync_ ? std::uint64_t((::fcntl(fd, F_GETFL) & O_APPEND) || at < 0 ? info.st_size : at) : 0;
    torn_ = false;
    terminal_ = ::isatty(fd) == 1;
    readerGone_ = false;
    return true;
}

bool OutputFile::TakeBackTornLine() {
    const int fd = int(handle_);
    torn_ = ::ftruncate(fd, off_t(whole_)) != 0 || ::lseek(fd, off_t(whole_), SEEK_SET) < 0;
    return !torn_;
}

bool OutputFile::Write(std::string_view whole) {
    const int fd = int(handle_);
    interrupted_ = false;
    if (torn_ && !TakeBackTornLine()) {
        error_ = std::string("the end of a line that failed before cannot be cut off: ") + std::strerror(errno);
        return false;
    }
    // A file deleted while it is written would take every line and keep none.
    struct stat info {};
    if (sync_ && own_ && ::fstat(fd, &info) == 0 && info.st_nlink == 0) {
        error_ = "the file was deleted while the lines were written to it";
        return false;
    }
    auto fail = [&](const std::string& why) {
        error_ = why;
        if (sync_)
            TakeBackTornLine();
        return false;
    };
    // One write for the whole line where the system allows: a kill between
    // two lines leaves no part of the next.
    std::size_t done = 0;
    while (done < whole.size()) {
        const std::size_t fits = sync_ ? TakeDiskRoom(whole.size() - done) : whole.size() - done;
        if (fits == 0)
            return fail(std::strerror(ENOSPC));
        ssize_t put = ::write(fd, whole.data() + done, fits);
        // A signal ends a wait for room in a pipe; a stop ends the line there.
        if ((put < 0 && errno == EINTR) || (put > 0 && std::size_t(put) < fits)) {
            if (put > 0)
                done += std::size_t(put);
            if (stopRequested_ && stopRequested_()) {
                interrupted_ = true;
                return fail(kStoppedWaiting);
            }
            continue;
        }
        if (put <= 0) {
            readerGone_ = put < 0 && errno == EPIPE;
            return fail(put < 0 ? std::strerror(errno) : "nothing written");
        }
        done += std::size_t(put);
    }
    if (sync_ && ::fdatasync(fd) != 0 && errno != EINVAL && errno != EROFS)
        return fail(std::strerror(errno));
    whole_ += whole.size();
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

} // namespace platform
