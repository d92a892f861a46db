#include "OutputFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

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

} // namespace platform
