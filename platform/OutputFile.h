#pragma once
// A file that takes whole lines and hands each to the disk before the next
// one is written, so a crash or a power cut loses at most the line being
// written. "-" is standard output. File names are UTF-8.
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates (or empties) the file; false with Error() set on failure.
    bool Create(const std::string& path);
    bool WriteLine(std::string_view line);
    // Closes the file; false with Error() set when the system reports that
    // what was written did not all arrive.
    bool Close();
    bool IsOpen() const { return handle_ != -1; }
    // The output is a terminal (a console on Windows).
    bool IsTerminal() const { return terminal_; }
    // The last write failed because the reader closed its end of the pipe.
    bool ReaderGone() const { return readerGone_; }
    // The system's reason for the last failure, in its words.
    const std::string& Error() const { return error_; }

private:
    // The system's handle of the open file (a descriptor, a HANDLE), -1 when
    // none is open.
    std::intptr_t handle_ = -1;
    bool own_ = false;  // opened here (not standard output), closed here
    bool sync_ = false; // a file on a disk, where syncing means something
    bool terminal_ = false;
    bool readerGone_ = false;
    std::string error_;
};

} // namespace platform
