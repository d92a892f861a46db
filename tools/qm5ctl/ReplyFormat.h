#pragma once
// How qm5ctl writes the unit's bytes: escaped so that nothing the unit sends
// can break a terminal, a CSV line or a script that reads the output, yet
// every byte can be read back. The escaping and the CSV fields are the
// record's (record/RecordFormat.h).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/RecordFormat.h"

namespace qm5ctl {

using ::CsvField;
using ::EscapeBytes;
using ::FormatLike;
using ::ParseReading;
using ::SplitCsvLine;
using ::SpreadsheetText;

// True when every byte is printable ASCII (0x20..0x7E).
bool AllPrintable(std::string_view bytes);

// A reading with three decimals and its sign.
std::string FormatValue(double value);

} // namespace qm5ctl
