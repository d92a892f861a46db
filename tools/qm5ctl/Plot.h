#pragma once
// A logged run as a standalone SVG picture: the value over time, the held
// maximum and minimum as a band when the log has them, failed readings
// marked, what the user did (event lines) as marks on the time axis, axes
// with readable ticks and a title. A run of any length gives a
// small picture: past two points per pixel column, each column keeps only
// its lowest and highest value, so no extreme is ever dropped.
#include <cstddef>
#include <string>
#include <vector>

#include "record/RecordReader.h"

namespace qm5ctl {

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
