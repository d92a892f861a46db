#pragma once
// The record of a measuring run as CSV, written by `qm5ctl log` and by the
// window started with --log, and read back by `qm5ctl plot` (through
// RecordReader.h): a header, then one line per reading or event with the
// local time, the seconds since the record began, the reading (value, and
// max and min with peak hold) and a status. Fields are escaped so that no reply can break a line or run as a
// spreadsheet formula, and every byte can be read back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How a reading came back.
enum class ReplyStatus {
    Ok,      // the whole reply in time, printable ASCII throughout
    Timeout, // nothing came in time (or the device is gone)
    Garbled, // only part of it came in time, or bytes that are no text
    Failed   // no whole reply, without telling which of the two (the window's exchanges)
};
// "ok", "timeout", "garbled", "failed".
const char* StatusName(ReplyStatus status);
// The status of a line that records what the user did, not a reading.
inline constexpr const char* kEventStatus = "event";

// The words of the event lines for what the user does, as the window's
// record writes them and the trend window marks them; a command that failed
// gets " failed" after its words.
inline constexpr const char* kEventMeasuringStarted = "measuring started";
inline constexpr const char* kEventMeasuringStopped = "measuring stopped";
inline constexpr const char* kEventZeroShiftOn = "zero shift on";
inline constexpr const char* kEventZeroShiftOff = "zero shift off";
inline constexpr const char* kEventPeakHoldStart = "peak hold start";
inline constexpr const char* kEventPeakHoldStop = "peak hold stop";
inline constexpr const char* kEventPeakHoldReset = "peak hold reset";
// Followed by the frequency's name.
inline constexpr const char* kEventFrequencySet = "frequency set: ";

// What one reading brought.
struct SlotReading {
    ReplyStatus Status = ReplyStatus::Timeout;
    std::string Value, Max, Min; // as the unit sent them; empty when not read
};

// Printable ASCII as it is, a backslash doubled, every other byte (NUL, CR,
// control bytes, DEL, 80..FF) as \xHH with upper-case hex digits.
std::string EscapeBytes(std::string_view bytes);

// One CSV field: quoted, with its quotes doubled, when it holds a comma, a
// quote, a line break or space at either end; otherwise as it is.
std::string CsvField(std::string_view text);

// A text as a spreadsheet should show it: a text that is no number but
// begins with =, +, -, @, a tab or a CR (which a spreadsheet would run as a
// formula) gets a ' before it, and so does one that begins with ' itself,
// so that a leading ' is always the program's and the text reads back.
// Numbers such as "+12.345" stay as they are.
std::string SpreadsheetText(std::string_view text);

// Splits one CSV line into its fields (quoted fields may hold commas and
// doubled quotes). Nothing when the quoting is broken (a torn line).
std::optional<std::vector<std::string>> SplitCsvLine(std::string_view line);

// The number a reply holds, if the whole text (spaces around it aside) is a
// finite decimal number with an optional sign: "+12.345", "-00.080", "7".
std::optional<double> ParseReading(std::string_view text);

// A figure worked out from readings (a mean), written the way the unit writes
// its readings, `reading` being one of them: its sign (a + too when the unit
// sends one), as many digits before the point (zero-filled) and after it.
// Three decimals and a sign when `reading` is no number.
std::string FormatLike(double value, std::string_view reading);

// Milliseconds as the seconds column writes them: "12.345".
std::string SecondsText(std::uint64_t ms);

// "time,seconds,value,status", with max and min before the status when `peak`.
std::string LogHeader(bool peak);

// A reading as qm5ctl takes it: the unit's bytes escaped.
std::string LogLine(const SlotReading& reading, std::int64_t wallMs, std::uint64_t elapsedMs, bool peak);

// A line whose fields are visible text already (as the window shows a
// reply): guarded against formulas and quoted, not escaped further.
std::string LogTextLine(std::string_view value, std::string_view max, std::string_view min, std::string_view status,
                        std::int64_t wallMs, std::uint64_t elapsedMs, bool peak);

// What the user did, in the value column, with the status "event" and the
// peak columns empty.
std::string LogEventLine(const std::string& what, std::int64_t wallMs, std::uint64_t elapsedMs, bool peak);
