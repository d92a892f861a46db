#pragma once
// A logged run as a standalone SVG picture: the value over time, the held
// maximum and minimum as a band when the log has them, failed readings
// marked, what the user did (event lines) as marks on the time axis, axes
// with readable ticks and a title. A run of any length gives a
// small picture: past two points per pixel column, each column keeps only
// its lowest and highest value, so no extreme is ever dropped.
#include <string>

#include "record/RecordReader.h"

// Plot area width in pixel columns.
inline constexpr int PlotColumns = 880;

// The picture, 1000 by 560 pixels, titled `title`.
std::string PlotSvg(const LoggedRun& run, const std::string& title);
