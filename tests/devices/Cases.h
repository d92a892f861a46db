#pragma once
// A few lines of test harness for the guest, which has no test framework:
// each case prints "PASS name" or "FAIL name" with the failed checks, and the
// run ends with "N passed, M failed", which the host side reads.
#include <cstdio>
#include <functional>
#include <string>

namespace guest {

class CaseReport {
public:
    // Records a failed check; the case goes on, so one run shows every fault.
    bool Check(bool ok, const std::string& what) {
        if (!ok) {
            std::printf("    failed: %s\n", what.c_str());
            failed_ = true;
        }
        return ok;
    }
    // A figure for the report, printed with the case.
    void Note(const std::string& text) { std::printf("    %s\n", text.c_str()); }
    bool Failed() const { return failed_; }

private:
    bool failed_ = false;
};

class Run {
public:
    void Case(const std::string& name, const std::function<void(CaseReport&)>& body) {
        std::printf("---- %s\n", name.c_str());
        std::fflush(stdout);
        CaseReport c;
        body(c);
        std::printf("%s %s\n", c.Failed() ? "FAIL" : "PASS", name.c_str());
        std::fflush(stdout);
        (c.Failed() ? failed_ : passed_)++;
    }
    int Finish() {
        std::printf("%d passed, %d failed\n", passed_, failed_);
        std::fflush(stdout);
        return failed_ == 0 && passed_ > 0 ? 0 : 1;
    }

private:
    int passed_ = 0;
    int failed_ = 0;
};

// Runs every case against the two devices; the host side answers as a unit.
int RunDeviceCases();
// qm5ctl's logger on the adapter while the host pulls it out and back in.
void LogCases(Run& run);

} // namespace guest
