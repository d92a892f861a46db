#pragma once
// The wall clock and local time, for the time column of a record.
#include <cstdint>
#include <string>

namespace platform {

// Milliseconds since 1970-01-01 UTC, from the system's wall clock.
std::int64_t WallClockMs();
// A time as local ISO 8601 with milliseconds and the offset from UTC:
// "2024-05-01T14:03:07.250+02:00".
std::string FormatLocalTime(std::int64_t msSinceEpoch);

} // namespace platform
