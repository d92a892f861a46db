#pragma once
// The rules every drawing of readings follows on its axes: round tick values
// (steps of 1, 2 or 5 times a power of ten) and their labels, the value
// axis scaled to the readings with room around them, and a long series
// reduced to at most two points per pixel column without losing an extreme.
// Used by the SVG picture of a logged run and by the live trend.
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

// The points of one series drawn per pixel column: for each column, the
// lowest and the highest value in the order they came, so that the line
// still reaches every extreme. Each point is (column, index into the series).
// NaN values are left out. Columns run from `firstSecond` (column 0) to
// `lastSecond` (column `columns` - 1); times outside are put in the end
// columns.
struct ColumnPoint {
    int Column;
    std::size_t Index;
};
std::vector<ColumnPoint> ReduceToColumns(std::span<const double> seconds, std::span<const double> values,
                                         double firstSecond, double lastSecond, int columns);

// The band of the held peaks per pixel column: the highest maximum and the
// lowest minimum of the readings in each, in stretches of readings that
// have both; `breakBefore` (may be empty) starts a new stretch at a reading
// too. A stretch of one column gets a second beside it, so it has width.
struct BandColumn {
    int Column;
    double High, Low;
};
std::vector<std::vector<BandColumn>> BandStretches(std::span<const double> max, std::span<const double> min,
                                                   const std::function<int(std::size_t)>& columnOf,
                                                   const std::function<bool(std::size_t)>& breakBefore = {});

// Tick positions for an axis from `low` to `high`: steps of 1, 2 or 5 times
// a power of ten, about `wanted` of them. Nothing for a range that is no
// range (NaN, infinite, reversed).
std::vector<double> NiceTicks(double low, double high, int wanted, double& step);

// A tick's label: as many decimals as the step needs, no "-0".
std::string TickLabel(double value, double step);

// A span above `at` that doubles there resolve into a few steps at least.
double ResolvableSpan(double at);

// The value axis for readings from `low` to `high` (NaN or reversed: none):
// equal values get room around them, and every range a tenth more on each
// side, kept finite.
struct AxisRange {
    double Low, High;
};
AxisRange ValueAxisRange(double low, double high);
