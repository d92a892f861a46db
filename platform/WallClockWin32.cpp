/*
 * Converts between FILETIME ticks and milliseconds since 1970, and formats a time in the local
 * zone. The UTC offset is not asked of the system but worked out from the difference between local
 * and UTC time.
 */
#include "WallClock.h"

#include <windows.h>

#include <cstdio>

namespace platform {
namespace {
// 100 ns steps from 1601-01-01 (FILETIME) to 1970-01-01.
constexpr std::int64_t UnixEpochTicks = 116444736000000000LL;
constexpr std::int64_t TicksPerMs = 10000;
} // namespace

std::int64_t WallClockMs() {
    FILETIME now{};
    ::GetSystemTimePreciseAsFileTime(&now);
    const std::int64_t ticks = std::int64_t((ULONGLONG(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    return (ticks - UnixEpochTicks) / TicksPerMs;
}

std::string FormatLocalTime(std::int64_t msSinceEpoch) {
    std::int64_t seconds = msSinceEpoch / 1000, ms = msSinceEpoch % 1000;
    // Times before 1970 borrow a second, so that the printed milliseconds stay between 0 and 999.
    if (ms < 0)
        seconds -= 1, ms += 1000;
    const std::int64_t ticks = seconds * 1000 * TicksPerMs + UnixEpochTicks;
    FILETIME utcTime{DWORD(std::uint64_t(ticks)), DWORD(std::uint64_t(ticks) >> 32)};
    SYSTEMTIME utc{}, local{};
    // A time before 1601, or one the system cannot convert, gives an empty text.
    if (ticks < 0 || !::FileTimeToSystemTime(&utcTime, &utc))
        return "";
    // The zone's present rules, daylight saving time of that date included.
    if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
        local = utc;
    // The local time is read back as if it were UTC, so the tick difference is the offset: two
    // hours are 72000000000 ticks, divided by 600000000 gives 120 minutes, printed +02:00. If the
    // zone conversion failed, both are equal and +00:00 results.
    FILETIME localTime{};
    ::SystemTimeToFileTime(&local, &localTime);
    const std::int64_t localTicks = std::int64_t((ULONGLONG(localTime.dwHighDateTime) << 32) | localTime.dwLowDateTime);
    long offset = long((localTicks - ticks) / (60 * 1000 * TicksPerMs)); // minutes
    const char sign = offset < 0 ? '-' : '+';
    offset = offset < 0 ? -offset : offset;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", local.wYear, local.wMonth,
                  local.wDay, local.wHour, local.wMinute, local.wSecond, int(ms), sign, offset / 60, offset % 60);
    return text;
}

} // namespace platform
