// The trend with an hour of readings (18000, five a second, peak hold on,
// a failure and a mark now and then): the time to draw it into a canvas
// that records the calls, and the memory the trend holds. Run by hand:
//   build/bench/trend_bench [--rounds N]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "RecordingCanvas.h"
#include "chart/TrendDraw.h"

int main(int argc, char** argv) {
    int rounds = 50;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[i + 1]));

    constexpr std::int64_t hour = 3600 * 1000;
    Trend trend;
    char value[32], max[32], min[32];
    double held = -INFINITY, low = INFINITY;
    for (std::int64_t ms = 200; ms <= hour; ms += 200) {
        const double v = 50 * std::sin(double(ms) / 60000) + std::fmod(double(ms) * 0.37, 3.0);
        held = std::max(held, v), low = std::min(low, v);
        std::snprintf(value, sizeof value, "%+07.3f", v);
        std::snprintf(max, sizeof max, "%+07.3f", held);
        std::snprintf(min, sizeof min, "%+07.3f", low);
        trend.AddReading(ms, value, max, min, ms % 60000 == 0);
        if (ms % 300000 == 0)
            trend.AddMark(ms, "peak hold reset");
    }
    trend.SetSpan(TrendSpan::Hour);

    const vcl::TRect area{0, 0, 1200, 600};
    std::vector<double> ms;
    std::size_t calls = 0;
    for (int i = 0; i < rounds; ++i) {
        rig::RecordingCanvas canvas;
        const auto start = std::chrono::steady_clock::now();
        DrawTrend(canvas, trend, area, hour);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        calls = canvas.Calls.size();
    }
    std::sort(ms.begin(), ms.end());
    std::printf("trend: %zu readings kept (cap %zu), %zu marks\n", trend.Readings(), kTrendCapacity, trend.Marks());
    std::printf("draw an hour into %dx%d: median %.2f ms, best %.2f ms, worst %.2f ms (%d rounds, %zu canvas calls)\n",
                area.Width(), area.Height(), ms[ms.size() / 2], ms.front(), ms.back(), rounds, calls);
    std::printf("memory: %zu bytes (%zu a reading x %zu, marks %zu x %zu bytes at most)\n", trend.CapacityBytes(),
                sizeof(TrendReading), kTrendCapacity, kTrendMarkCapacity, sizeof(TrendMark) + kTrendMarkBytes + 1);
    return 0;
}
