/*
 * Builds the lines of a record and takes them apart again. A reading's fields pass through
 * escaping, the formula guard and CSV quoting, in that order; LogLine and LogEventLine both end in
 * LogTextLine, which fixes the column order that LogHeader names. SplitCsvLine undoes the quoting
 * only, so a guarding ' and the \xHH escapes are still in the fields it returns. ParseReading
 * decides what counts as a number, for the guard as well as for FormatLike.
 */
#include "record/RecordFormat.h"

#include "platform/WallClock.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>

const char* StatusName(ReplyStatus status) {
    switch (status) {
    case ReplyStatus::Ok:
        return "ok";
    case ReplyStatus::Timeout:
        return "timeout";
    case ReplyStatus::Garbled:
        return "garbled";
    case ReplyStatus::Failed:
        return "failed";
    }
    // Reached only by a value that is none of the enumerators.
    return "timeout";
}

std::string EscapeBytes(std::string_view bytes) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    // Unsigned, so that bytes from 80 up do not turn negative and c >> 4 stays within the 16 hex
    // digits.
    for (unsigned char c : bytes) {
        // Doubling keeps the four characters \x41 sent by a unit apart from an escaped byte: they
        // come out as \\x41.
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c <= 0x7E) {
            out += char(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string CsvField(std::string_view text) {
    bool quote = !text.empty() && (text.front() == ' ' || text.back() == ' ');
    for (char c : text)
        if (c == ',' || c == '"' || c == '\n' || c == '\r')
            quote = true;
    if (!quote)
        return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string SpreadsheetText(std::string_view text) {
    // The empty test must come first, as front() needs a character. "-00.080" parses as a number
    // and stays as it is; "-abc" does not and becomes "'-abc".
    if (text.empty() || std::string_view("=+-@\t\r'").find(text.front()) == std::string_view::npos ||
        ParseReading(text))
        return std::string(text);
    std::string guarded(1, '\'');
    guarded += text;
    return guarded;
}

std::optional<std::vector<std::string>> SplitCsvLine(std::string_view line) {
    std::vector<std::string> fields;
    std::string field;
    std::size_t i = 0;
    // Each pass reads one field, and the end of the line is tested only after the field is stored.
    // So "a," gives two fields, "a" and an empty one, and an empty line gives one empty field.
    for (;;) {
        field.clear();
        if (i < line.size() && line[i] == '"') {
            ++i;
            for (;;) {
                if (i >= line.size())
                    return std::nullopt; // the closing quote never came
                if (line[i] == '"') {
                    if (i + 1 < line.size() && line[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += line[i++];
            }
            if (i < line.size() && line[i] != ',')
                return std::nullopt; // text after the closing quote
        } else {
            while (i < line.size() && line[i] != ',') {
                // CsvField quotes every field that holds a quote, so a bare one in an unquoted
                // field means a damaged line.
                if (line[i] == '"')
                    return std::nullopt;
                field += line[i++];
            }
        }
        fields.push_back(field);
        if (i >= line.size())
            return fields;
        ++i; // the comma
    }
}

std::optional<double> ParseReading(std::string_view text) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    bool negative = false;
    // The sign is taken off by hand because from_chars accepts no leading plus. Only one is
    // removed, so "+-5" fails at the digit check.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Digits and at most one point only: no exponent, no "inf" or "nan".
    bool digit = false, point = false;
    for (char c : text) {
        if (c >= '0' && c <= '9')
            digit = true;
        else if (c == '.' && !point)
            point = true;
        else
            return std::nullopt;
    }
    // Refuses empty text, a sign alone and a point alone.
    if (!digit)
        return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    // A string of digits too large for a double is reported as out of range and refused, not
    // rounded to infinity.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return negative ? -value : value;
}

std::string LogHeader(bool peak) {
    return peak ? "time,seconds,value,max,min,status" : "time,seconds,value,status";
}

namespace {
std::string TextField(std::string_view text) {
    return CsvField(SpreadsheetText(text));
}
} // namespace

std::string SecondsText(std::uint64_t ms) {
    char seconds[32];
    // The remainder is zero-filled to three places: 12345 gives "12.345" and 5 gives "0.005".
    std::snprintf(seconds, sizeof seconds, "%" PRIu64 ".%03u", ms / 1000, unsigned(ms % 1000));
    return seconds;
}

std::string LogTextLine(std::string_view value, std::string_view max, std::string_view min, std::string_view status,
                        std::int64_t wallMs, std::uint64_t elapsedMs, bool peak) {
    // The time here and the status below go in unquoted, so neither may hold a comma or a quote.
    std::string line = platform::FormatLocalTime(wallMs) + "," + SecondsText(elapsedMs) + "," + TextField(value);
    if (peak) {
        line += ',';
        line += TextField(max);
        line += ',';
        line += TextField(min);
    }
    line += ',';
    line += status;
    return line;
}

std::string LogLine(const SlotReading& reading, std::int64_t wallMs, std::uint64_t elapsedMs, bool peak) {
    // Escaping comes before the guard and the quoting, so a CR from the unit is already the text
    // \x0D when they see it.
    return LogTextLine(EscapeBytes(reading.Value), EscapeBytes(reading.Max), EscapeBytes(reading.Min),
                       StatusName(reading.Status), wallMs, elapsedMs, peak);
}

std::string LogEventLine(const std::string& what, std::int64_t wallMs, std::uint64_t elapsedMs, bool peak) {
    return LogTextLine(what, "", "", kEventStatus, wallMs, elapsedMs, peak);
}

std::string FormatLike(double value, std::string_view reading) {
    if (!ParseReading(reading) || !std::isfinite(value)) {
        // The largest doubles have over 300 digits: room for all of them.
        char text[400];
        std::snprintf(text, sizeof text, "%+.3f", value);
        return text;
    }
    // These loops need no empty test: ParseReading succeeded, so the text holds at least one digit
    // to stop at.
    while (reading.front() == ' ')
        reading.remove_prefix(1);
    while (reading.back() == ' ')
        reading.remove_suffix(1);
    const bool signed_ = reading.front() == '+' || reading.front() == '-';
    const std::size_t point = reading.find('.');
    // The sign counts as one character here. For "-00.080" the size is 7 and the point is at 3, so
    // there are 3 - 1 = 2 digits before it and 7 - 3 - 1 = 3 after it.
    const std::size_t digitsBefore = (point == std::string_view::npos ? reading.size() : point) - signed_;
    const std::size_t decimals = point == std::string_view::npos ? 0 : reading.size() - point - 1;
    // A reading from a file may be of any length: a double has no more digits.
    const int places = int(std::min<std::size_t>(decimals, 17));
    // The width covers the digits, the point and the decimals: 2 + 1 + 3 = 6 for "-00.080", so 0.5
    // prints as "00.500" and comes out as "+00.500". A reading such as ".5" still gets one digit
    // before the point.
    const int width =
        int(std::min<std::size_t>(std::max<std::size_t>(digitsBefore, 1), 17)) + (places ? places + 1 : 0);
    // The largest doubles have over 300 digits: room for all of them.
    char digits[400];
    // The sign is left out because it would use up one place of the width: -0.5 at width 6 would
    // print as "-0.500", a digit short.
    std::snprintf(digits, sizeof digits, "%0*.*f", width, places, std::fabs(value));
    // A value that rounds to zero has no minus.
    const bool negative = value < 0 && std::string_view(digits).find_first_not_of("0.") != std::string_view::npos;
    // Appended, not summed: the Windows compiler warns of a false overlap in
    // a literal + string sum.
    std::string text = negative ? "-" : signed_ ? "+" : "";
    text += digits;
    return text;
}
