#pragma once
// What qm5ctl needs from the operating system beyond the serial port: the
// terminal, Ctrl+C, sleeping, local time and the output file. One
// implementation per system (SystemPosix.cpp, SystemWin32.cpp). Every text,
// a file name too, is UTF-8.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm5ctl::sys {

// The program's arguments (without its own name) in UTF-8, whatever the
// system hands them over in.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Standard error is a terminal (the live status line goes there).
bool StderrIsTerminal();
// Its width in columns; 80 when it cannot be told.
unsigned StderrColumns();
// Writes `text` to standard error as it stands; a terminal shows it in its
// own characters.
void WriteStderr(std::string_view text);
// Replaces the status line on the terminal with `line` (one line that fits
// the width); an empty line clears it.
void ShowStatusLine(std::string_view line);

// A reader that closed its end of the output (qm5ctl log | head) makes a
// write fail instead of ending the program by a signal.
void TreatClosedPipeAsWriteError();

// From now on Ctrl+C, SIGTERM and SIGHUP (on Windows: Ctrl+C, Ctrl+Break,
// the console closing, and the user logging off or the system shutting
// down) ask the program to stop instead of ending it (a second Ctrl+C ends
// it at once).
void CatchStopSignals();
bool StopRequested();
// Sleeps for `ms`, waking early when a stop is asked for; false then.
bool SleepUnlessStopped(std::uint32_t ms);

// Milliseconds since 1970-01-01 UTC, from the system's wall clock.
std::int64_t WallClockMs();
// A time as local ISO 8601 with milliseconds and the offset from UTC:
// "2024-05-01T14:03:07.250+02:00".
std::string FormatLocalTime(std::int64_t msSinceEpoch);

// A file that takes whole lines and hands each to the disk before the next
// one is written, so a crash or a power cut loses at most the line being
// written. "-" is standard output.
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

} // namespace qm5ctl::sys
