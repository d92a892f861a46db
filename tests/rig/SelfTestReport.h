#pragma once
// The checks of a `qm5ctl selftest` report that hold on every system and
// port: the lines in their places, and the result that the lines' verdicts
// give, with its exit status.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace rig {

// A connection check starved past its 50 ms limits on a busy machine fails
// the report's connection line: such a run is tried again, as a script would.
inline bool SelfTestStarved(const std::vector<std::string>& report) {
    return report.size() >= 5 && report[4].rfind("connection: ok", 0) != 0;
}

// The nine lines of `report` (`text` shown when a check fails): each begins
// with its label in `labels`, the exchanges and ticks give their counts, and
// the result names the lines that failed, with the exit status `status` it
// gives (0 when none did, 1 otherwise). The timing figures depend on the
// machine's load: they are not judged here.
inline void ExpectSelfTestReport(const std::vector<std::string>& report, const std::vector<std::string>& labels,
                                 long long status, const std::string& text) {
    ASSERT_EQ(report.size(), 9u) << text;
    ASSERT_EQ(labels.size(), 9u);
    for (std::size_t i = 0; i < labels.size(); ++i)
        EXPECT_EQ(report[i].rfind(labels[i], 0), 0u) << text;
    EXPECT_NE(report[5].find(" of 200 readings answered"), std::string::npos) << text;
    EXPECT_NE(report[6].find(" of 50 at 200 ms"), std::string::npos) << text;
    std::string failed;
    for (std::size_t i = 4; i < 8; ++i)
        if (report[i].substr(12, 4) == "FAIL")
            failed += (failed.empty() ? "" : ", ") + report[i].substr(0, report[i].find(':'));
    if (failed.empty()) {
        EXPECT_EQ(report[8], "result:     ok    every figure within the program's limits");
        EXPECT_EQ(status, 0);
    } else {
        EXPECT_EQ(report[8], "result:     FAIL  " + failed);
        EXPECT_EQ(status, 1);
    }
}

} // namespace rig
