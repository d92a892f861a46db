#pragma once
// A file that takes whole lines and hands each to the disk before the next
// one is written, so a crash or a power cut loses at most the line being
// written. A write that fails (a full disk) takes back the part of the line
// that went in: the file ends at its last whole line, and a later write
// starts a line of its own. "-" is standard output. File names are UTF-8.
#include <cstdint>
#include <optional>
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
    // With `diskFileOnly` anything but a file on a disk (a pipe, a device)
    // is refused, and opening never waits for a pipe's reader.
    bool Create(const std::string& path, bool diskFileOnly = false);
    bool WriteLine(std::string_view line);
    // Writes `bytes` as they stand, as one whole: a failure takes back what
    // of them went in, as for a line.
    bool Write(std::string_view bytes);
    // Closes the file; false with Error() set when the system reports that
    // what was written did not all arrive.
    bool Close();
    bool IsOpen() const { return handle_ != -1; }
    // The output is a terminal (a console on Windows).
    bool IsTerminal() const { return terminal_; }
    // The last write failed because the reader closed its end of the pipe.
    bool ReaderGone() const { return readerGone_; }
    // The last Create or WriteLine gave up because a stop was asked for
    // while it waited (for a pipe's reader, or for room in the pipe).
    bool Interrupted() const { return interrupted_; }
    // The system's reason for the last failure, in its words.
    const std::string& Error() const { return error_; }

    // How a wait of Create or WriteLine learns that the program should stop:
    // an open or a write that a signal interrupts gives up once this says
    // so, instead of waiting on (a pipe nobody reads).
    void StopWhen(bool (*stopRequested)()) { stopRequested_ = stopRequested; }

private:
    // The part of a failed line that went in is cut off again.
    bool TakeBackTornLine();

    // The system's handle of the open file (a descriptor, a HANDLE), -1 when
    // none is open.
    std::intptr_t handle_ = -1;
    bool own_ = false;  // opened here (not standard output), closed here
    bool sync_ = false; // a file on a disk, where syncing means something
    bool terminal_ = false;
    bool readerGone_ = false;
    bool interrupted_ = false;
    // Where the last whole line ends, on a disk file; a torn line after it
    // that could not be cut off yet is cut off before the next write.
    std::uint64_t whole_ = 0;
    bool torn_ = false;
    bool (*stopRequested_)() = nullptr;
    std::string error_;
};

// For tests: a disk that fills up. The disk files written from now on take
// `bytes` more in all; a write that reaches the end writes what still fits
// and fails as on a full disk. Nothing gives all the room back.
void LimitDiskRoom(std::optional<std::uint64_t> bytes);
// How much of a write of `wanted` bytes to a disk file fits (all of it
// without a limit); the backends write that much.
std::size_t TakeDiskRoom(std::size_t wanted);

} // namespace platform
