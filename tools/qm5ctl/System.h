#pragma once
// What qm5ctl needs from the operating system beyond the serial port: the
// terminal, Ctrl+C, sleeping, local time and the output file. One
// implementation per system (SystemPosix.cpp, SystemWin32.cpp). Every text,
// a file name too, is UTF-8.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/OutputFile.h"
#include "platform/ProgramOptions.h"
#include "platform/WallClock.h"

namespace qm5ctl::sys {

// The program's arguments (without its own name) in UTF-8, whatever the
// system hands them over in.
inline std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    return platform::ProgramOptions(argc, argv);
}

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

using platform::FormatLocalTime;
using platform::OutputFile;
using platform::WallClockMs;

} // namespace qm5ctl::sys
