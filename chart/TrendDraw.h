#pragma once
// The trend drawn on a control's canvas: the span's readings as a line
// broken where a reading failed or none came, the held maximum and minimum
// as a band, what the user did as marks with their words, axes with round
// ticks (the rule of `qm5ctl plot`), the latest value and the span's
// minimum and maximum in the top right corner, and a note while the view is
// paused. Readable from 320 x 200 pixels up.
#include <cstdint>
#include <string>
#include <vector>

#include "chart/Trend.h"
#include "platform/vcl/Graphics.h"

// The colours of the trend, as `qm5ctl plot` draws them.
inline constexpr vcl::TColor kTrendValueColor = 0x1F5FA8;
inline constexpr vcl::TColor kTrendBandColor = 0xFBDEC5; // the plot's band over white
inline constexpr vcl::TColor kTrendBandEdgeColor = 0xE07B39;
inline constexpr vcl::TColor kTrendMarkColor = 0x2E7D32;
inline constexpr vcl::TColor kTrendFailureColor = 0xD62728;
inline constexpr vcl::TColor kTrendGridColor = 0xE0E0E0;
inline constexpr vcl::TColor kTrendFrameColor = 0x888888;
inline constexpr vcl::TColor kTrendTextColor = 0x333333;
inline constexpr int kTrendFontHeight = 12;
inline constexpr int kTrendValueWidth = 2; // the value line's pen

// Where the view lands in `area`: the plot's rectangle and the pixel of a
// time (seconds from the view's start) and of a value.
struct TrendGeometry {
    vcl::TRect Plot;
    double Seconds = 60; // the view's span
    double AxisLow = 0, AxisHigh = 1;
    int HeaderRows = 1; // above the plot
    std::vector<double> ValueTicks;
    double ValueStep = 1;

    int Column(double seconds) const;
    int X(double seconds) const { return Plot.Left + Column(seconds); }
    int Y(double value) const;
};
TrendGeometry TrendGeometryOf(vcl::TCanvas& canvas, const TrendView& view, vcl::TRect area);

// The words of the corner: "最新 +12.345  最小 +11.000  最大 +13.000"; empty
// with no reading shown.
std::string TrendCornerText(const TrendView& view);
// The note while the view is paused.
inline constexpr const char* kTrendPausedText = "一時停止中";

void DrawTrend(vcl::TCanvas& canvas, const Trend& trend, vcl::TRect area, std::int64_t now);
