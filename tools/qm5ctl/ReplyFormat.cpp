#include "ReplyFormat.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qm5ctl {

bool AllPrintable(std::string_view bytes) {
    for (unsigned char c : bytes)
        if (c < 0x20 || c > 0x7E)
            return false;
    return true;
}

std::string FormatValue(double value) {
    // The largest doubles have over 300 digits: room for all of them.
    char text[400];
    std::snprintf(text, sizeof text, "%+.3f", value);
    return text;
}

std::string FormatLike(double value, std::string_view reading) {
    if (!ParseReading(reading) || !std::isfinite(value))
        return FormatValue(value);
    while (reading.front() == ' ')
        reading.remove_prefix(1);
    while (reading.back() == ' ')
        reading.remove_suffix(1);
    const bool signed_ = reading.front() == '+' || reading.front() == '-';
    const std::size_t point = reading.find('.');
    const std::size_t digitsBefore = (point == std::string_view::npos ? reading.size() : point) - signed_;
    const std::size_t decimals = point == std::string_view::npos ? 0 : reading.size() - point - 1;
    // A reading from a file may be of any length: a double has no more digits.
    const int places = int(std::min<std::size_t>(decimals, 17));
    const int width =
        int(std::min<std::size_t>(std::max<std::size_t>(digitsBefore, 1), 17)) + (places ? places + 1 : 0);
    // The largest doubles have over 300 digits: room for all of them.
    char digits[400];
    std::snprintf(digits, sizeof digits, "%0*.*f", width, places, std::fabs(value));
    // A value that rounds to zero has no minus.
    const bool negative = value < 0 && std::string_view(digits).find_first_not_of("0.") != std::string_view::npos;
    // Appended, not summed: the Windows compiler warns of a false overlap in
    // a literal + string sum.
    std::string text = negative ? "-" : signed_ ? "+" : "";
    text += digits;
    return text;
}

} // namespace qm5ctl
