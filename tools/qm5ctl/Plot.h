#pragma once
// A logged run as a standalone SVG picture: the value over time, the held
// maximum and minimum as a band when the log has them, failed readings
// marked, what the user did (event lines) as marks on the time axis, axes
// with readable ticks and a title. A run of any length gives a
// small picture: past two points per pixel column, each column keeps only
// its lowest and highest value, so no extreme is ever dropped.
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace qm5ctl {

// An event line of the log: what was done, and when.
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
    std::string ValueShape;         // a value that is a number, as logged: the subtitle writes its figures like it
    std::uint64_t SkippedLines = 0; // not whole readings (a torn last line)
};

// Reads a log written by `qm5ctl log` or the window (qm5-demo --log), with or
// without the max and min columns; false with `error` set when it is no such
// log (no header with the seconds, value and status columns).
bool ReadLog(std::istream& in, LoggedRun& run, std::string& error);

// Plot area width in pixel columns.
inline constexpr int PlotColumns = 880;

// The points of one series drawn per pixel column: for each column, the
// lowest and the highest value in the order they came, so that the line
// still reaches every extreme. Each point is (column, index into the run).
struct ColumnPoint {
    int Column;
    std::size_t Index;
};
std::vector<ColumnPoint> ReduceToColumns(const std::vector<double>& seconds, const std::vector<double>& values,
                                         double firstSecond, double lastSecond, int columns);

// Tick positions for an axis from `low` to `high`: steps of 1, 2 or 5 times
// a power of ten, about `wanted` of them.
std::vector<double> NiceTicks(double low, double high, int wanted, double& step);

std::string PlotSvg(const LoggedRun& run, const std::string& title);

} // namespace qm5ctl
