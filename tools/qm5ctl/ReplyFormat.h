#pragma once
// How qm5ctl writes the unit's bytes: escaped so that nothing the unit sends
// can break a terminal, a CSV line or a script that reads the output, yet
// every byte can be read back.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm5ctl {

// Printable ASCII as it is, a backslash doubled, every other byte (NUL, CR,
// control bytes, DEL, 80..FF) as \xHH with upper-case hex digits.
std::string EscapeBytes(std::string_view bytes);

// True when every byte is printable ASCII (0x20..0x7E).
bool AllPrintable(std::string_view bytes);

// One CSV field: quoted, with its quotes doubled, when it holds a comma, a
// quote, a line break or space at either end; otherwise as it is.
std::string CsvField(std::string_view text);

// A reply as a spreadsheet should show it: a text that is no number but
// begins with =, +, -, @, a tab or a CR (which a spreadsheet would run as a
// formula) gets a ' before it, and so does one that begins with ' itself,
// so that a leading ' is always the program's and the reply reads back.
// Numbers such as "+12.345" stay as they are.
std::string SpreadsheetText(std::string_view text);

// Splits one CSV line into its fields (quoted fields may hold commas and
// doubled quotes). Nothing when the quoting is broken (a torn line).
std::optional<std::vector<std::string>> SplitCsvLine(std::string_view line);

// The number a reply holds, if the whole text (spaces around it aside) is a
// finite decimal number with an optional sign: "+12.345", "-00.080", "7".
std::optional<double> ParseReading(std::string_view text);

// A reading as the summary and the status line show it: three decimals.
std::string FormatValue(double value);

} // namespace qm5ctl
