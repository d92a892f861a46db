/*
 * Turns ranges and series of readings into what a chart draws. ValueAxisRange widens the data's
 * range, NiceTicks places round ticks in a range and hands back their step, and TickLabel needs
 * that same step to choose its digits. ReduceToColumns and BandStretches thin a series to pixel
 * columns in one pass, merging neighbouring readings only, so they count on times or columns that
 * do not go back. The functions share no state; NaN marks a missing reading.
 */
#include "chart/Axis.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>

std::string TickLabel(double v, double step) {
    char text[64];
    if (std::fabs(v) >= 1e15) {
        // Past the digits a double holds: as many significant digits as the
        // step tells apart, with an exponent.
        int digits = int(std::floor(std::log10(std::fabs(v)))) - int(std::floor(std::log10(step))) + 1;
        // Ticks 5e14 apart at 1.5e15 need 15 - 14 + 1 = 2 digits, giving 1.5e+15.
        std::snprintf(text, sizeof text, "%.*g", std::clamp(digits, 1, 17), v);
        return text;
    }
    // A step of 0.05 gives ceil(1.30) = 2 decimals. The 1e-9 keeps rounding in log10 from adding a
    // decimal to an exact power of ten.
    int decimals = step >= 1 ? 0 : int(std::ceil(-std::log10(step) - 1e-9));
    std::snprintf(text, sizeof text, "%.*f", std::clamp(decimals, 0, 9), std::fabs(v) < step * 1e-6 ? 0.0 : v);
    return text;
}

double ResolvableSpan(double at) {
    const double size = std::fabs(at);
    return 8 * (std::nextafter(size, INFINITY) - size);
}

std::vector<ColumnPoint> ReduceToColumns(std::span<const double> seconds, std::span<const double> values,
                                         double firstSecond, double lastSecond, int columns) {
    std::vector<ColumnPoint> points;
    double span = lastSecond > firstSecond ? lastSecond - firstSecond : 1;
    auto columnOf = [&](double s) {
        return std::clamp(int((s - firstSecond) / span * (columns - 1) + 0.5), 0, columns - 1);
    };
    std::size_t i = 0;
    while (i < seconds.size()) {
        int column = columnOf(seconds[i]);
        std::size_t low = SIZE_MAX, high = SIZE_MAX;
        // The test holds for the reading that chose the column, so each outer round moves i
        // forward.
        for (; i < seconds.size() && columnOf(seconds[i]) == column; ++i) {
            if (std::isnan(values[i]))
                continue;
            if (low == SIZE_MAX || values[i] < values[low])
                low = i;
            if (high == SIZE_MAX || values[i] > values[high])
                high = i;
        }
        if (low == SIZE_MAX)
            continue;
        // The smaller index came first, so the line runs in series order. A column whose values
        // are all equal has low == high and yields one point.
        points.push_back({column, std::min(low, high)});
        if (low != high)
            points.push_back({column, std::max(low, high)});
    }
    return points;
}

std::vector<std::vector<BandColumn>> BandStretches(std::span<const double> max, std::span<const double> min,
                                                   const std::function<int(std::size_t)>& columnOf,
                                                   const std::function<bool(std::size_t)>& breakBefore) {
    std::vector<std::vector<BandColumn>> stretches;
    bool open = false;
    auto close = [&] {
        if (open && stretches.back().size() == 1)
            stretches.back().push_back(
                {stretches.back()[0].Column + 1, stretches.back()[0].High, stretches.back()[0].Low});
        open = false;
    };
    for (std::size_t i = 0; i < max.size(); ++i) {
        if (std::isnan(max[i]) || std::isnan(min[i])) {
            close();
            continue;
        }
        if (breakBefore && breakBefore(i))
            close();
        if (!open)
            stretches.emplace_back(), open = true;
        std::vector<BandColumn>& stretch = stretches.back();
        const int column = columnOf(i);
        if (!stretch.empty() && stretch.back().Column == column) {
            stretch.back().High = std::max(stretch.back().High, max[i]);
            stretch.back().Low = std::min(stretch.back().Low, min[i]);
        } else {
            stretch.push_back({column, max[i], min[i]});
        }
    }
    close();
    return stretches;
}

std::vector<double> NiceTicks(double low, double high, int wanted, double& step) {
    step = 1;
    wanted = std::max(wanted, 1);
    if (!std::isfinite(low) || !std::isfinite(high) || high < low)
        return {};
    // In halves: the widest range of doubles is wider than the largest one.
    double half = high / 2 - low / 2;
    // From 0 to 100 with 8 wanted, raw is 12.5, power 10 and fraction 1.25, so the step is 20 and
    // six ticks follow.
    double raw = (half > 0 ? half : 0.5) / wanted * 2;
    double power = std::pow(10.0, std::floor(std::log10(raw)));
    double fraction = raw / power;
    step = (fraction <= 1 ? 1 : fraction <= 2 ? 2 : fraction <= 5 ? 5 : 10) * power;
    // A tiny range can underflow power to 0 and a huge one overflow the step; the caller still
    // gets a usable step of 1.
    if (!std::isfinite(step) || !(step > 0)) {
        step = 1;
        return {};
    }
    // Counted, not stepped: where the spacing of doubles is wider than the
    // step, t += step would never move. Ticks that round to one value are
    // drawn once.
    const double first = std::ceil(low / step - 1e-9), last = std::floor(high / step + 1e-9);
    std::vector<double> ticks;
    // The cap ends the loop where first is so large that adding i no longer changes it.
    for (int i = 0; i <= 2 * wanted + 2 && first + i <= last; ++i) {
        double t = first * step + i * step;
        if (std::isfinite(t) && (ticks.empty() || t > ticks.back()))
            ticks.push_back(t);
    }
    return ticks;
}

AxisRange ValueAxisRange(double low, double high) {
    // Negated so that a NaN on either side also falls back to 0 to 1.
    if (!(low <= high))
        low = 0, high = 1;
    // Equal values, or ones too close for doubles of their size to tell
    // apart, get room around them.
    if (high - low < 1e-9) {
        // Readings all at 5 become 4 to 6 here and 3.9 to 6.1 after the padding. From about 1.1e15
        // up, ResolvableSpan exceeds 1 and takes over.
        double room = std::max(1.0, ResolvableSpan(std::max(std::fabs(low), std::fabs(high))));
        low -= room, high += room;
    }
    // In halves, and kept finite: the widest values have no wider double.
    double pad = (high / 2 - low / 2) * 0.1;
    return {std::max(low - pad, -DBL_MAX), std::min(high + pad, DBL_MAX)};
}
