/*
 * Reads the system clock in milliseconds and formats such a time in the local zone.
 */
#include "WallClock.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace platform {

std::int64_t WallClockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string FormatLocalTime(std::int64_t msSinceEpoch) {
    std::int64_t seconds = msSinceEpoch / 1000, ms = msSinceEpoch % 1000;
    // Division truncates toward zero: -1 ms splits into 0 s and -1 ms, corrected here to -1 s and
    // 999 ms.
    if (ms < 0)
        seconds -= 1, ms += 1000;
    std::time_t time = std::time_t(seconds);
    std::tm local{};
    ::localtime_r(&time, &local);
    long offset = local.tm_gmtoff / 60;
    // The sign is taken before the offset is made positive: -210 minutes prints as -03:30.
    char sign = offset < 0 ? '-' : '+';
    offset = offset < 0 ? -offset : offset;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, int(ms), sign,
                  offset / 60, offset % 60);
    return text;
}

} // namespace platform
