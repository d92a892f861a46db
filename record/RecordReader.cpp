/*
 * Turns the text of a record into parallel columns. The header settles where each column lies and
 * how many fields a row must have; each later row is then counted as skipped, kept as an event or
 * stored as a reading. A reading is pushed to Seconds, Value, Max, Min and Failed together, so one
 * index means the same reading in all five. Results are added to `run` without clearing it, so the
 * caller should pass a fresh one.
 */
#include "record/RecordReader.h"
#include "record/RecordFormat.h"

#include <cmath>
#include <limits>
#include <map>
#include <optional>

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

} // namespace

bool ReadLog(std::istream& in, LoggedRun& run, std::string& error) {
    std::string line;
    // Lines end in LF as written here, or in CR LF as a spreadsheet or a
    // Windows editor saves them.
    auto next = [&] {
        if (!std::getline(in, line))
            return false;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return true;
    };
    if (!next()) {
        error = "the file is empty";
        return false;
    }
    // A spreadsheet may put a byte order mark first.
    if (line.rfind("\xEF\xBB\xBF", 0) == 0)
        line.erase(0, 3);
    auto header = SplitCsvLine(line);
    std::map<std::string, std::size_t> column;
    // A header with broken quoting leaves the map empty, so the check below fails on "seconds" and
    // header is known to be set after it.
    if (header)
        for (std::size_t i = 0; i < header->size(); ++i)
            column[(*header)[i]] = i;
    for (const char* needed : {"seconds", "value", "status"})
        if (!column.count(needed)) {
            error = "this is not a log written by qm5ctl log (no '" + std::string(needed) + "' column in the header)";
            return false;
        }
    run.HasPeaks = column.count("max") && column.count("min");
    const std::size_t fields = header->size();
    double lastSeconds = 0;
    while (next()) {
        auto row = SplitCsvLine(line);
        std::optional<double> seconds;
        if (row && row->size() == fields)
            seconds = ParseReading((*row)[column["seconds"]]);
        // Equal times are accepted. A skipped row does not move lastSeconds: after 1.5, a row at
        // 1.2 is skipped and one at 1.6 is still measured against 1.5.
        if (!seconds || *seconds < 0 || *seconds < lastSeconds) {
            ++run.SkippedLines;
            continue;
        }
        lastSeconds = *seconds;
        const auto& r = *row;
        if (run.StartTime.empty() && column.count("time"))
            run.StartTime = r[column["time"]];
        if (r[column["status"]] == kEventStatus) {
            run.Events.push_back({*seconds, r[column["value"]]});
            continue;
        }
        bool ok = r[column["status"]] == "ok";
        auto number = [&](const char* name) {
            // A row whose status is not "ok" yields NaN even if its field holds a number.
            auto value = ok ? ParseReading(r[column[name]]) : std::nullopt;
            return value ? *value : NaN;
        };
        run.Seconds.push_back(*seconds);
        run.Value.push_back(number("value"));
        if (run.ValueShape.empty() && !std::isnan(run.Value.back()))
            run.ValueShape = r[column["value"]];
        run.Max.push_back(run.HasPeaks ? number("max") : NaN);
        run.Min.push_back(run.HasPeaks ? number("min") : NaN);
        run.Failed.push_back(!ok);
    }
    return true;
}
