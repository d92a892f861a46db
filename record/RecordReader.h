#pragma once
// Reading a run record back (the CSV of record/RecordFormat.h, as
// `qm5ctl log` and the window started with --log write it) into plain
// columns: the seconds of each reading, its value, the held maximum and
// minimum when the record has them, whether it failed, and the event lines
// (what the user did, or what happened to the unit) apart from the readings.
// Lines that are no whole reading (a torn last line, one out of order) are
// skipped and counted, so that a record of a run still in progress or cut
// short reads up to its last whole line. Used by `qm5ctl plot`.
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

// An event line of the record: what happened, and when.
struct LoggedEvent {
    double Seconds;
    std::string What;
};

struct LoggedRun {
    std::string StartTime; // the time column of the first line after the header, as logged
    bool HasPeaks = false;
    std::vector<double> Seconds;
    // NaN where the reading failed or is no number.
    std::vector<double> Value, Max, Min;
    std::vector<bool> Failed;
    std::vector<LoggedEvent> Events;
    // A value that is a number, as logged: figures worked out from the run
    // (a mean) are written like it (FormatLike in qm5ctl).
    std::string ValueShape;
    std::uint64_t SkippedLines = 0; // not whole readings (a torn last line)
};

// Reads a record written by `qm5ctl log` or the window (qm5-demo --log), with
// or without the max and min columns; false with `error` set when it is no
// such record (no header with the seconds, value and status columns).
bool ReadLog(std::istream& in, LoggedRun& run, std::string& error);
