// qm5ctl's logger with reconnecting on the FTDI adapter: during a run with
// peak hold the host pulls the adapter out and plugs it back in; the run
// carries on, its file marks the gap with a row for each slot missed, and no
// slot is written twice or left out.
//
// The port is COM3 through the port map, which links it to the adapter's
// by-id name (SerialByIdLinks keeps those, as udev would). The old node is
// held open across the pull, so the adapter comes back under another
// /dev/ttyUSBn and only the by-id link finds it again.
#include "Cases.h"
#include "SerialByIdLinks.h"

#include "platform/Clock.h"
#include "ports/PortMap.h"
#include "qm5ctl/Logger.h"
#include "qm5ctl/UnitLink.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace guest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kInterval = 200;
constexpr unsigned kOkBefore = 10; // readings before the adapter is pulled
constexpr unsigned kOkAfter = 10;  // readings after it is back; then the run stops
constexpr auto kAway = 3s;         // from the pull to asking for the re-plug
constexpr auto kRunLimit = 60s;    // a run that has not come back by then stops
constexpr unsigned kPort = 3;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

std::string Fmt(const char* format, double a, double b = 0) {
    char text[200];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

void Tell(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

std::string LinkText(const std::string& path) {
    char text[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), text, sizeof text - 1);
    return n > 0 ? std::string(text, std::size_t(n)) : std::string();
}

// The fields of a CSV row (quoted fields may hold commas and doubled quotes).
std::vector<std::string> CsvFields(const std::string& line) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char ch = line[i];
        if (quoted && ch == '"' && i + 1 < line.size() && line[i + 1] == '"')
            fields.back() += line[++i];
        else if (ch == '"')
            quoted = !quoted;
        else if (ch == ',' && !quoted)
            fields.emplace_back();
        else
            fields.back() += ch;
    }
    return fields;
}

// One row of the log: time,seconds,value,max,min,status.
struct Row {
    std::uint64_t Ms = 0;
    std::string Value, Max, Min, Status;
};

std::optional<Row> ParseRow(const std::string& line) {
    std::vector<std::string> f = CsvFields(line);
    if (f.size() != 6)
        return std::nullopt;
    char* end = nullptr;
    double seconds = std::strtod(f[1].c_str(), &end);
    if (f[1].empty() || *end != '\0' || seconds < 0)
        return std::nullopt;
    return Row{std::uint64_t(seconds * 1000 + 0.5), f[2], f[3], f[4], f[5]};
}

// The run's story, told by the rows the logger writes: enough readings, then
// the adapter pulled; a few seconds later plugged back in; enough readings
// after its return, then the run stops.
class Scenario final : public qm5ctl::LogClock, public qm5ctl::LogSink {
public:
    explicit Scenario(const SerialByIdLinks& links) : links_(links), limit_(Clock::now() + kRunLimit) {}

    enum class Phase { Before, Pulled, Replugged, Back, Done };
    Phase Now = Phase::Before;
    std::vector<std::string> Lines;
    std::string HeldNode;     // the node as it was before the pull, held open
    std::string ReturnedNode; // the node the adapter came back as
    Clock::time_point FirstAfter{}, NodeBack{};
    bool TimedOut = false;

    ~Scenario() override { Release(); }

    std::uint32_t Ticks() override {
        Step();
        return platform::GetTickCount();
    }
    bool SleepUntil(std::uint32_t due) override {
        for (;;) {
            Step();
            if (StopRequested())
                return false;
            std::int32_t left = std::int32_t(due - platform::GetTickCount());
            if (left <= 0)
                return true;
            // In pieces, so that the re-plug is asked for on time.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 100)));
        }
    }
    bool StopRequested() override {
        if (Now != Phase::Done && Clock::now() > limit_) {
            TimedOut = true;
            Now = Phase::Done;
        }
        return Now == Phase::Done;
    }

    bool WriteLine(const std::string& line) override {
        Lines.push_back(line);
        std::optional<Row> row = ParseRow(line);
        if (!row || row->Status != "ok")
            return true;
        ++ok_;
        if (Now == Phase::Before && ok_ == kOkBefore) {
            Hold();
            Tell("@@unplug");
            pulledAt_ = Clock::now();
            Now = Phase::Pulled;
        } else if (Now == Phase::Replugged) {
            FirstAfter = Clock::now();
            NodeBack = links_.LastAddedAt();
            ReturnedNode = links_.LastAddedNode();
            Tell("@@first-reading");
            Release();
            okAfter_ = 1;
            Now = Phase::Back;
        } else if (Now == Phase::Back && ++okAfter_ >= kOkAfter) {
            Now = Phase::Done;
        }
        return true;
    }

private:
    void Step() {
        if (Now == Phase::Pulled && Clock::now() - pulledAt_ >= kAway) {
            Tell("@@replug");
            Now = Phase::Replugged;
        }
    }
    // As a terminal program left open on the adapter would: the kernel keeps
    // the node's number taken until it is closed.
    void Hold() {
        HeldNode = links_.LastAddedNode();
        held_ = ::open(HeldNode.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    void Release() {
        if (held_ >= 0)
            ::close(held_);
        held_ = -1;
    }

    const SerialByIdLinks& links_;
    const Clock::time_point limit_;
    Clock::time_point pulledAt_{};
    unsigned ok_ = 0, okAfter_ = 0;
    int held_ = -1;
};

// What the logger tells the user as it happens (lost, trying, back), shown
// with the case.
class EventLines final : public qm5ctl::LogProgress {
public:
    void Reading(const qm5ctl::LogStats&) override {}
    void Event(const std::string& text) override {
        std::printf("    qm5ctl: %s\n", text.c_str());
        std::fflush(stdout);
    }
};

// The rows against what happened: each slot once and in order, `lost` rows
// only for the slots while the adapter was away, readings again after them.
void CheckRows(CaseReport& c, const Scenario& s, const qm5ctl::LogStats& stats) {
    if (!c.Check(!s.Lines.empty() && s.Lines[0] == qm5ctl::LogHeader(true), "the header comes first"))
        return;
    std::vector<Row> rows;
    for (std::size_t i = 1; i < s.Lines.size(); ++i) {
        std::optional<Row> row = ParseRow(s.Lines[i]);
        if (c.Check(row.has_value(), "a row of six fields: " + s.Lines[i]))
            rows.push_back(*row);
    }
    // Where the gap is: the first and last lost row, the first reading after.
    std::size_t firstLost = rows.size(), lastLost = 0, firstBack = rows.size();
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].Status == qm5ctl::LostStatus) {
            firstLost = std::min(firstLost, i);
            lastLost = i;
        }
    for (std::size_t i = lastLost; i < rows.size(); ++i)
        if (rows[i].Status == "ok") {
            firstBack = i;
            break;
        }
    if (!c.Check(firstLost < rows.size(), "the gap has lost rows") ||
        !c.Check(firstBack < rows.size(), "readings after the gap"))
        return;
    // The unit's return is said at its moment: the slots due after it are
    // read, none of them is lost.
    std::optional<std::uint64_t> returnMs;
    for (std::size_t i = firstLost; i < firstBack && !returnMs; ++i)
        if (rows[i].Status == "event")
            returnMs = rows[i].Ms;
    c.Check(returnMs && rows[lastLost].Ms < *returnMs, "the lost slots all came due before the return");

    std::map<std::string, unsigned> before, inGap, after;
    std::uint64_t lostRows = 0, okAfter = 0;
    std::optional<std::uint64_t> lastSlot;
    std::uint64_t slotsWritten = 0;
    bool peakRestart = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        auto& tally = i < firstLost ? before : i < firstBack ? inGap : after;
        ++tally[row.Status];
        if (row.Status == "event") {
            peakRestart = peakRestart || (i >= firstLost && row.Value.find("peak") != std::string::npos);
            continue; // said at a moment, not a slot
        }
        // Each slot once, in order: the reading of slot k is taken in
        // [k, k + 1) intervals; a lost slot is written at its own time.
        const std::uint64_t slot = row.Ms / kInterval;
        c.Check(!lastSlot || slot > *lastSlot, "slot " + std::to_string(slot) + " after slot " +
                                                   (lastSlot ? std::to_string(*lastSlot) : "-") + ": " +
                                                   s.Lines[i + 1]);
        lastSlot = slot;
        ++slotsWritten;
        lostRows += row.Status == qm5ctl::LostStatus;
        if (i >= firstBack && row.Status == "ok") {
            ++okAfter;
            c.Check(row.Value.size() == 7 && row.Max.size() == 7 && row.Min.size() == 7,
                    "a whole reading with its peaks after the gap: " + s.Lines[i + 1]);
        }
    }
    // No slot left out: those not written are the ones a slow reading ran into.
    c.Check(lastSlot && slotsWritten + stats.Missed == *lastSlot + 1,
            std::to_string(slotsWritten) + " slots written and " + std::to_string(stats.Missed) + " missed, of " +
                std::to_string(lastSlot ? *lastSlot + 1 : 0));
    c.Check(inGap["lost"] + inGap["event"] == firstBack - firstLost, "nothing but lost rows and events in the gap");
    c.Check(lostRows == stats.LostSlots, "the lost slots counted as written");
    c.Check(stats.Gaps == 1, "one gap counted (got " + std::to_string(stats.Gaps) + ")");
    // Before the gap only readings, the failed ones that noticed the loss
    // included; after it readings and the events of the return.
    c.Check(before["ok"] >= kOkBefore && before["lost"] == 0 && before["event"] == 0, "readings before the gap");
    c.Check(before["timeout"] + before["garbled"] <= qm5ctl::LostAfterFailures,
            "at most " + std::to_string(qm5ctl::LostAfterFailures) + " failed readings before the gap");
    c.Check(after["lost"] == 0 && after["timeout"] == 0 && after["garbled"] == 0, "nothing lost or failed after it");
    c.Check(after["event"] + inGap["event"] >= 1, "the return is said in the file");
    c.Check(peakRestart, "the file says that peak hold was started again");
    c.Check(okAfter >= kOkAfter, std::to_string(okAfter) + " readings after the gap");
    c.Note(Fmt("the gap: %.0f lost slots (%.1f s)", double(lostRows), double(lostRows) * kInterval / 1000.0) +
           Fmt(", %.0f missed slots in %.0f", double(stats.Missed), double(lastSlot.value_or(0) + 1)));
}

} // namespace

void LogCases(Run& run) {
    run.Case("qm5ctl log --reconnect: the FTDI adapter pulled out and back in", [&](CaseReport& c) {
        // The port map lives in a folder of the guest's own.
        ::mkdir("/tmp", 01777);
        ::setenv("XDG_CONFIG_HOME", "/tmp/config", 1);
        SerialByIdLinks links;
        if (!c.Check(links.Start(), "following the device events"))
            return;
        const std::string node = links.LastAddedNode();
        const std::string byId = node.empty() ? "" : SerialByIdLinks::ByIdName(node.substr(5));
        if (!c.Check(!byId.empty(), "the adapter has a by-id name (" + node + ")"))
            return;
        qm5ctl::UnitLink link("COM" + std::to_string(kPort), br115200);
        std::string version, failure;
        if (!c.Check(link.Open() && link.Check(version, failure), "COM3 opens and answers: " + failure))
            return;
        const std::string entry = platform::PortMapEntry(kPort);
        const std::string linked = LinkText(entry);
        c.Check(linked == "/dev/serial/by-id/" + byId, "COM3 is linked to the adapter's by-id name: " + linked);

        Scenario scenario(links);
        qm5ctl::LogPlan plan;
        plan.IntervalMs = kInterval;
        plan.Peak = true;
        plan.Reconnect = true;
        plan.VersionText = version;
        qm5ctl::UnitReadings readings(link);
        qm5ctl::LinkConnection connection(link);
        qm5ctl::LogStats stats;
        EventLines events;
        qm5ctl::LogEnd end = qm5ctl::RunLog(plan, readings, scenario, scenario, stats, &events, &connection);
        link.Close();

        c.Check(!scenario.TimedOut, "the run came back within its time limit");
        c.Check(end == qm5ctl::LogEnd::Stopped, "the run ran until stopped");
        CheckRows(c, scenario, stats);
        c.Check(!scenario.ReturnedNode.empty() && scenario.ReturnedNode != scenario.HeldNode,
                "the adapter came back under another node (" + scenario.HeldNode + " -> " + scenario.ReturnedNode +
                    ")");
        c.Check(LinkText(entry) == linked, "COM3's entry is left as it was");
        // The file, to see what went wrong.
        if (c.Failed())
            for (const std::string& line : scenario.Lines)
                std::printf("    | %s\n", line.c_str());
        if (scenario.FirstAfter != Clock::time_point{})
            c.Note(
                Fmt("the node back -> first reading after it: %.0f ms", Ms(scenario.FirstAfter - scenario.NodeBack)));
        links.Stop();
    });
}

} // namespace guest
