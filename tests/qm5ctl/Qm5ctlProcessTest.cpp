// The built qm5ctl as a child process: against the fake unit on a
// pseudo-terminal (each command's bytes on the wire and its output, a held
// port, a unit that falls silent during a log, a kill during a log) and
// against qm5sim through the port map.
#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "FakeUnit.h"
#include "Lines.h"
#include "ProgramRun.h"
#include "SelfTestReport.h"
#include "ports/PortMap.h"
#include "qm5ctl/ReplyFormat.h"
#include "qm5ctl/System.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <poll.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using rig::Lines;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct TempDir : rig::TempDir {
    TempDir() : rig::TempDir("qm5ctl-test") {}
};

std::string ReadFile(const fs::path& path) {
    return rig::ReadWholeFile(path);
}

// A program run with its standard output and error in files; `config` sets
// XDG_CONFIG_HOME (the port map) when given.
class Child {
public:
    Child(const char* program, std::vector<std::string> args, const fs::path& dir,
          std::optional<fs::path> config = std::nullopt)
        : out_(dir / ("out" + std::to_string(++serial_))), err_(dir / ("err" + std::to_string(serial_))),
          process_(program, std::move(args), config, out_, err_) {}
    // The exit status (128 + signal when killed); -1 if still running after `limit`.
    int Wait(std::chrono::milliseconds limit = 20s) { return process_.Wait(limit); }
    void Kill(int signal) { process_.Kill(signal); }
    pid_t Pid() const { return process_.Pid(); }
    std::string Out() const { return ReadFile(out_); }
    std::string Err() const { return ReadFile(err_); }

private:
    static inline int serial_ = 0;
    fs::path out_, err_;
    rig::ChildProcess process_;
};

// Waits until `done` holds, for up to `limit`.
template <class Condition> bool WaitFor(Condition done, std::chrono::milliseconds limit = 10s) {
    auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class Qm5ctlProcess : public ::testing::Test {
protected:
    TempDir dir;
    rig::FakeUnit unit;
    void SetUp() override { unit.BehaveAsQm5(); }
    Child Run(std::vector<std::string> args) {
        args.insert(args.begin(), {"--port", unit.Path()});
        return Child(QM5CTL_PATH, std::move(args), dir.Path);
    }
};

const std::string CheckBytes = "?\rU?\rV?\r";

// Every command opens, checks the unit, sends its own line and prints what
// the unit answered, escaped; a refusal or a wrong unit is exit status 1.
TEST_F(Qm5ctlProcess, EachCommandSendsItsLineAndPrintsTheAnswer) {
    struct Case {
        std::vector<std::string> Args;
        std::string Rule, Answer; // an answer of the unit other than BehaveAsQm5's
        std::string Wire;         // after the connection check
        std::string Out;
        int Status;
    } cases[] = {
        {{"check"}, "", "", "", "1.00\n", 0},
        {{"value"}, "", "", "M\r", "+0.1234\n", 0},
        {{"peak"}, "", "", "PP\rPM\r", "+0.2000\t-0.1000\n", 0},
        {{"frequency"}, "", "", "F?\r", "100Hz\n", 0},
        {{"frequency"}, "F?", "FA\r", "F?\r", "1200Hz\n", 0},
        {{"frequency", "960Hz"}, "", "", "F9\r", "", 0},
        {{"frequency", "1200hz"}, "", "", "FA\r", "", 0},
        {{"zero-shift", "on"}, "", "", "ZS\r", "", 0},
        {{"zero-shift", "off"}, "", "", "ZR\r", "", 0},
        {{"peak-hold", "start"}, "", "", "PS\r", "", 0},
        {{"peak-hold", "stop"}, "", "", "PH\r", "", 0},
        {{"peak-hold", "reset"}, "", "", "PR\r", "", 0},
        {{"value"}, "M", std::string("+1,\"\0\r\xE9\r", 8), "M\r", "+1,\"\\x00\\x0D\\xE9\n", 0},
        {{"value"}, "M", "", "M\r", "", 1},
        {{"frequency"}, "F?", "Fa\r", "F?\r", "", 1},
        {{"frequency", "5Hz"}, "F0", "NG\r", "F0\r", "", 1},
        {{"peak-hold", "start"}, "PS", "ok\r", "PS\r", "", 1},
        {{"check"}, "U?", "qm5\r", "", "", 1},
        {{"check"}, "V?", "", "", "", 1},
        {{"value"}, "?", "", "", "", 1},
    };
    for (const auto& c : cases) {
        std::string name = c.Args[0] + (c.Args.size() > 1 ? " " + c.Args[1] : "") + " / " + c.Rule;
        unit.BehaveAsQm5();
        if (!c.Rule.empty())
            unit.On(c.Rule, c.Answer.empty() ? rig::Silent() : rig::Reply(c.Answer));
        const bool checkFails = c.Rule == "?" || c.Rule == "U?" || c.Rule == "V?";
        const std::string wire =
            checkFails ? CheckBytes.substr(0, CheckBytes.find(c.Rule + "\r") + c.Rule.size() + 1) : CheckBytes + c.Wire;
        // A reply the unit's thread sent too late for the 50 ms limit on a
        // busy machine fails the command, or the check before it, like a
        // silent unit: try again then. A fault fails every time.
        std::optional<Child> ctl;
        int status = -1;
        std::string raw;
        for (int attempt = 0; attempt < 3 && (status != c.Status || raw != wire); ++attempt) {
            unit.ClearLog();
            std::vector<std::string> args = {"--port", unit.Path()};
            args.insert(args.end(), c.Args.begin(), c.Args.end());
            ctl.reset();
            ctl.emplace(QM5CTL_PATH, args, dir.Path);
            status = ctl->Wait();
            // Every byte the program wrote before it ended is in the log
            // before it is read or cleared for the next attempt; a program
            // that sent less (a late reply ended it) leaves the wait to its
            // limit, by when its last bytes have arrived too.
            unit.WaitForBytes(wire.size());
            raw = unit.Raw();
        }
        EXPECT_EQ(status, c.Status) << name << ": " << ctl->Err();
        EXPECT_EQ(ctl->Out(), c.Out) << name;
        EXPECT_EQ(qm5ctl::EscapeBytes(raw), qm5ctl::EscapeBytes(wire)) << name;
        if (c.Status != 0) {
            EXPECT_EQ(Lines(ctl->Err()).size(), 1u) << name << ": " << ctl->Err();
            EXPECT_EQ(ctl->Err().rfind("qm5ctl: ", 0), 0u) << ctl->Err();
        }
    }
}

TEST_F(Qm5ctlProcess, WrongUsageIsExitStatusTwoWithAHint) {
    for (std::vector<std::string> args : {std::vector<std::string>{"frobnicate"},
                                          {"log", "--interval", "5"},
                                          {"log", "--count", "0"},
                                          {"--baud", "9600", "value"},
                                          {"zero-shift"},
                                          {"plot", (dir.Path / "missing.csv").string()}}) {
        Child ctl = Run(args);
        EXPECT_EQ(ctl.Wait(), 2) << args[0];
        EXPECT_EQ(Lines(ctl.Err()).size(), 1u) << ctl.Err();
        EXPECT_EQ(ctl.Out(), "");
    }
    // A name of no kind of port is refused with the kinds there are.
    Child unknown(QM5CTL_PATH, {"--port", "foo://x", "check"}, dir.Path);
    EXPECT_EQ(unknown.Wait(), 2);
    EXPECT_NE(unknown.Err().find("COM1 to COM255, a device path such as /dev/ttyUSB0 or a network port"),
              std::string::npos)
        << unknown.Err();
    EXPECT_EQ(unit.Raw(), ""); // none of them touched the port
}

TEST_F(Qm5ctlProcess, APortThatCannotBeOpenedIsExitStatusThree) {
    {
        // Held as QM5 Demo or a serial terminal holds it.
        int holder = ::open(unit.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
        Child ctl = Run({"value"});
        EXPECT_EQ(ctl.Wait(), 3);
        EXPECT_NE(ctl.Err().find("held by another program"), std::string::npos) << ctl.Err();
        ::close(holder);
    }
    Child missing(QM5CTL_PATH, {"--port", (dir.Path / "ttyUSB9").string(), "check"}, dir.Path);
    EXPECT_EQ(missing.Wait(), 3);
    EXPECT_NE(missing.Err().find("no such device"), std::string::npos) << missing.Err();
    // A log that cannot start leaves an earlier file of the same name alone.
    fs::path earlier = dir.Path / "earlier.csv";
    std::ofstream(earlier) << "an earlier run\n";
    Child log(QM5CTL_PATH, {"--port", (dir.Path / "ttyUSB9").string(), "log", "-o", earlier.string()}, dir.Path);
    EXPECT_EQ(log.Wait(), 3);
    EXPECT_EQ(ReadFile(earlier), "an earlier run\n");
    Child notSerial(QM5CTL_PATH, {"--port", "/dev/null", "check"}, dir.Path);
    EXPECT_EQ(notSerial.Wait(), 3);
    EXPECT_NE(notSerial.Err().find("not a serial device"), std::string::npos) << notSerial.Err();
}

// A link that an ended simulator left behind (its mark no longer locked)
// goes when qm5ctl looks at the port map, before it opens the COM name: the
// run never reaches what the link led to.
TEST_F(Qm5ctlProcess, AStaleLinkGoesBeforeACOMNameIsOpened) {
    rig::ScopedPortMap map;
    map.Link(7, unit.Path());
    const std::string entry = platform::PortMapEntry(7);
    std::ofstream(platform::PortMapDirectory() + "/.com7.held") << unit.Path() << "\n";
    Child ctl(QM5CTL_PATH, {"--port", "COM7", "check"}, dir.Path);
    EXPECT_NE(ctl.Wait(), 0) << ctl.Err();
    EXPECT_FALSE(fs::is_symlink(entry));
    EXPECT_EQ(unit.Raw(), "") << "nothing reached the unit";
}

// qm5ctl map makes, lists and removes the links of the port map, in a
// folder that only the user may look into; it refuses a name of no port and
// a number that an adapter holds, unless told.
TEST_F(Qm5ctlProcess, MapMakesListsAndRemovesLinks) {
    rig::ScopedPortMap map;
    const fs::path folder = platform::PortMapDirectory();
    fs::permissions(folder, fs::perms::all);
    auto run = [this](std::vector<std::string> args) {
        args.insert(args.begin(), "map");
        Child ctl(QM5CTL_PATH, std::move(args), dir.Path);
        const int status = ctl.Wait();
        return std::tuple{status, ctl.Out(), ctl.Err()};
    };
    EXPECT_EQ(run({}), std::tuple(0, "", ""));
    EXPECT_EQ(std::get<0>(run({"COM7", "rfc2217://bench-pc:4001"})), 0);
    EXPECT_EQ(std::get<0>(run({"com9", "COM2"})), 0);
    EXPECT_EQ(fs::read_symlink(platform::PortMapEntry(7)), "rfc2217://bench-pc:4001");
    EXPECT_EQ(fs::read_symlink(platform::PortMapEntry(9)), "/dev/ttyS1") << "COM2 is the second on-board port";
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(std::get<1>(run({})), "COM7   rfc2217://bench-pc:4001\nCOM9   /dev/ttyS1\n");
    EXPECT_EQ(std::get<0>(run({"COM7", "--remove"})), 0);
    EXPECT_FALSE(fs::is_symlink(platform::PortMapEntry(7)));
    EXPECT_EQ(std::get<1>(run({})), "COM9   /dev/ttyS1\n");
    const auto [again, none, why] = run({"COM7", "--remove"});
    EXPECT_EQ(again, 1);
    EXPECT_NE(why.find("COM7 has no entry"), std::string::npos) << why;

    // Wrong usage: exit status 2, one line, nothing made.
    for (std::vector<std::string> args : {std::vector<std::string>{"COM7", "foo://bench-pc:4001"},
                                          {"COM7", "rfc2217://bench-pc"},
                                          {"LPT1", "COM3"},
                                          {"COM7"},
                                          {"--remove"},
                                          {"COM7", "COM3", "COM4"},
                                          {"COM7", "--remove", "--force"}}) {
        const auto [status, out, err] = run(args);
        EXPECT_EQ(status, 2) << args[0] << " " << args[1];
        EXPECT_EQ(Lines(err).size(), 1u) << err;
        EXPECT_FALSE(fs::is_symlink(platform::PortMapEntry(7)));
    }
    EXPECT_NE(std::get<2>(run({"COM7", "foo://x"})).find("a network port rfc2217://host:port"), std::string::npos);
    Child force(QM5CTL_PATH, {"value", "--force"}, dir.Path);
    EXPECT_EQ(force.Wait(), 2) << "--force goes with map only";

    // The number of a USB adapter stays the adapter's unless --force.
    const std::string adapter = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0";
    map.Link(3, adapter);
    const auto [refused, nothing, holder] = run({"COM3", "rfc2217://bench-pc:4001"});
    EXPECT_EQ(refused, 1);
    EXPECT_NE(holder.find(adapter), std::string::npos) << holder;
    EXPECT_NE(holder.find("--force"), std::string::npos) << holder;
    EXPECT_EQ(fs::read_symlink(platform::PortMapEntry(3)), adapter);
    EXPECT_EQ(std::get<0>(run({"COM3", "rfc2217://bench-pc:4001", "--force"})), 0);
    EXPECT_EQ(fs::read_symlink(platform::PortMapEntry(3)), "rfc2217://bench-pc:4001");
}

// A link that names no port fails the check with the entry and why, and the
// port list says so too.
TEST_F(Qm5ctlProcess, ALinkThatNamesNoPortIsReportedWithItsEntry) {
    rig::ScopedPortMap map;
    map.Link(8, "telnet://bench-pc:4001");
    Child check(QM5CTL_PATH, {"--port", "COM8", "check"}, dir.Path);
    EXPECT_EQ(check.Wait(), 3);
    EXPECT_NE(check.Err().find("cannot open COM8 (" + platform::PortMapEntry(8) +
                               "): the port map entry names no port ('telnet://bench-pc:4001')"),
              std::string::npos)
        << check.Err();
    Child ports(QM5CTL_PATH, {"ports"}, dir.Path);
    EXPECT_EQ(ports.Wait(), 0);
    EXPECT_NE(ports.Out().find("names no port ('telnet://bench-pc:4001')"), std::string::npos) << ports.Out();
}

// The unit stops answering after some readings: the run ends by itself with
// exit status 1, and the file holds every reading up to the three failures.
TEST_F(Qm5ctlProcess, AUnitThatFallsSilentEndsTheLogWithItsFileIntact) {
    fs::path csv = dir.Path / "run.csv";
    Child ctl = Run({"log", "--interval", "20ms", "--output", csv.string()});
    ASSERT_TRUE(unit.WaitForCommand("M", 5, 10000));
    unit.On("M", rig::Silent());
    EXPECT_EQ(ctl.Wait(), 1) << ctl.Err();
    EXPECT_NE(ctl.Err().find("lost the unit"), std::string::npos) << ctl.Err();
    auto lines = Lines(ReadFile(csv));
    ASSERT_GE(lines.size(), 1u + 5 + 3);
    EXPECT_EQ(lines[0], "time,seconds,value,status");
    std::size_t ok = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto fields = qm5ctl::SplitCsvLine(lines[i]);
        ASSERT_TRUE(fields && fields->size() == 4) << lines[i];
        if (i + 3 >= lines.size()) {
            EXPECT_EQ(fields->at(3), "timeout") << lines[i];
        }
        ok += fields->at(3) == "ok";
    }
    EXPECT_GE(ok, 5u);
    EXPECT_EQ(ReadFile(csv).back(), '\n');
}

// Killed without warning, the log still holds every line it finished.
TEST_F(Qm5ctlProcess, AKilledLogLeavesOnlyWholeLines) {
    fs::path csv = dir.Path / "run.csv";
    Child ctl = Run({"log", "--interval", "20ms", "--peak", "--output", csv.string()});
    ASSERT_TRUE(WaitFor([&] { return Lines(ReadFile(csv)).size() > 20; })) << ctl.Err();
    ctl.Kill(SIGKILL);
    EXPECT_EQ(ctl.Wait(), 128 + SIGKILL);
    std::string text = ReadFile(csv);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    auto lines = Lines(text);
    EXPECT_GT(lines.size(), 20u);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto fields = qm5ctl::SplitCsvLine(lines[i]);
        ASSERT_TRUE(fields && fields->size() == 6) << lines[i];
        // A busy machine may make a reply late, and a late one can be taken
        // for the next command's (the exchanges cannot tell); a line is
        // whole either way.
        EXPECT_TRUE(fields->at(5) == "ok" || fields->at(5) == "timeout") << lines[i];
        if (fields->at(5) == "ok") {
            EXPECT_TRUE(fields->at(2) == "+0.1234" || fields->at(2) == "+0.2000" || fields->at(2) == "-0.1000")
                << lines[i];
        }
    }
}

// A SIGTERM (or Ctrl+C) ends the run cleanly: exit status 0, whole lines.
TEST_F(Qm5ctlProcess, AStopSignalEndsTheLogCleanly) {
    fs::path csv = dir.Path / "run.csv";
    Child ctl = Run({"log", "--interval", "1h", "--output", csv.string()});
    ASSERT_TRUE(unit.WaitForCommand("M", 1, 10000));
    ASSERT_TRUE(WaitFor([&] { return Lines(ReadFile(csv)).size() == 2; }));
    ctl.Kill(SIGTERM);
    EXPECT_EQ(ctl.Wait(5s), 0) << ctl.Err(); // not an hour later
    EXPECT_EQ(ctl.Err(), "");                // standard error is no terminal: nothing but errors
    EXPECT_EQ(Lines(ReadFile(csv)).size(), 2u);
}

// Ctrl+C while the connection check runs: nothing is logged, an earlier
// file of that name stays as it was, and the program says so.
TEST_F(Qm5ctlProcess, AStopBeforeTheFirstReadingLeavesAnEarlierFileAlone) {
    fs::path csv = dir.Path / "run.csv";
    std::ofstream(csv) << "an earlier run\n";
    // The stop comes when the unit is asked for its version, before it answers.
    std::atomic<pid_t> target{0};
    unit.OnCommand([&](const std::string& command) {
        if (command != "V?")
            return;
        while (!target)
            std::this_thread::sleep_for(1ms);
        ::kill(target, SIGINT);
    });
    int status = -1;
    std::string err;
    // A version reply late for its 50 ms on a busy machine fails the check
    // instead: try again then.
    for (int attempt = 0; attempt < 3 && (status == -1 || status == 1); ++attempt) {
        target = 0;
        Child ctl = Run({"log", "-o", csv.string()});
        target = ctl.Pid();
        status = ctl.Wait();
        err = ctl.Err();
    }
    EXPECT_EQ(status, 4) << err;
    EXPECT_NE(err.find("nothing logged"), std::string::npos) << err;
    EXPECT_EQ(Lines(err).size(), 1u) << err;
    EXPECT_EQ(ReadFile(csv), "an earlier run\n");
    EXPECT_EQ(unit.Count("M"), 0u);
}

// A reader that has seen enough and closes its end (qm5ctl log | head -3)
// ends the run quietly, as it ends other command-line programs.
TEST_F(Qm5ctlProcess, AReaderThatClosesTheOutputEndsTheLogQuietly) {
    fs::path fifo = dir.Path / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A connection check that a busy machine made fail ends the run before
    // any line: try again then.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        rig::ChildProcess ctl(QM5CTL_PATH, {"--port", unit.Path(), "log", "--interval", "20ms"}, std::nullopt, fifo,
                              dir.Path / "err");
        std::string got;
        for (auto end = Clock::now() + 10s; Lines(got).size() < 3 && Clock::now() < end && ctl.Wait(0ms) == -1;) {
            pollfd watch{reader, POLLIN, 0};
            char buffer[4096];
            ssize_t n = ::poll(&watch, 1, 100) > 0 ? ::read(reader, buffer, sizeof buffer) : 0;
            if (n > 0)
                got.append(buffer, std::size_t(n));
        }
        ::close(reader);
        if (got.empty() && ctl.Wait(20s) == 1)
            continue;
        ASSERT_GE(Lines(got).size(), 3u) << got << ReadFile(dir.Path / "err");
        EXPECT_EQ(ctl.Wait(20s), 0);
        EXPECT_EQ(ReadFile(dir.Path / "err"), "");
        return;
    }
    FAIL() << "the connection check failed three times: " << ReadFile(dir.Path / "err");
}

// A version reply late for its 50 ms on a busy machine fails the connection
// check (exit status 1) before the log starts: `run` is tried again then,
// up to three times. `run` starts the log and returns its exit status.
int RetriedOnAFailedCheck(const std::function<int()>& run) {
    int status = 1;
    for (int attempt = 0; attempt < 3 && status == 1; ++attempt)
        status = run();
    return status;
}

// A file system that fills up in the middle of a line: part of the line
// goes in, then the write fails. qm5ctl says so and ends with 2, and the
// file ends at its last whole line, every line whole. Two ways to a full
// file system: a tmpfs of one page, mounted in a mount namespace of the run's
// own (where the system allows it: root, as in CI; skipped elsewhere), and
// the file size limit, which the kernel enforces the same way everywhere.
TEST_F(Qm5ctlProcess, AFullFileSystemLeavesTheLogAtItsLastWholeLine) {
    const fs::path full = dir.Path / "full", kept = dir.Path / "run.csv";
    fs::create_directories(full);
    const bool mountable =
        Child("/bin/sh", {"-c", "unshare -m mount -t tmpfs -o size=4k tmpfs \"$0\"", full.string()}, dir.Path).Wait() ==
        0;
    struct Case {
        const char* Name;
        std::string Script; // runs qm5ctl ("$0" "$@"), its log in $QM5_LOG, and keeps the log as `kept`
        std::string Reason;
        std::size_t Room;
    } cases[] = {
        {"a full tmpfs",
         "unshare -m sh -c 'mount -t tmpfs -o size=4k tmpfs \"$0\" && exec \"$@\"' " + full.string() +
             " sh -c '\"$0\" \"$@\" -o " + (full / "run.csv").string() + "; code=$?; cp " +
             (full / "run.csv").string() + " " + kept.string() + "; exit $code' \"$0\" \"$@\"",
         "No space left on device", 4096},
        // The program ignores the limit's signal, as it has no reason to get
        // it on a full disk.
        {"the file size limit", "ulimit -f 1 && trap '' XFSZ && exec \"$0\" \"$@\" -o " + kept.string(),
         "File too large", 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        if (std::string(c.Name) == "a full tmpfs" && !mountable) {
            std::cout << "no tmpfs can be mounted here: only the file size limit is tried\n";
            continue;
        }
        fs::remove(kept);
        std::string err;
        const int status = RetriedOnAFailedCheck([&] {
            Child ctl("/bin/sh", {"-c", c.Script, QM5CTL_PATH, "--port", unit.Path(), "log", "--interval", "10ms"},
                      dir.Path);
            const int code = ctl.Wait();
            err = ctl.Err();
            return code;
        });
        ASSERT_EQ(status, 2) << err;
        EXPECT_NE(err.find(": " + c.Reason + ";"), std::string::npos) << err;
        const std::string text = ReadFile(kept);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        EXPECT_LE(text.size(), c.Room);
        const auto lines = Lines(text);
        EXPECT_GE(lines.size(), 5u);
        for (const std::string& line : lines)
            EXPECT_EQ(std::count(line.begin(), line.end(), ','), 3) << line;
    }
}

// A stop ends a log whose output is a pipe, whatever the pipe does: one
// that nobody opens to read (nothing was logged: 4), and one whose reader
// never reads (the run ends after its readings: 0).
TEST_F(Qm5ctlProcess, AStopEndsALogWhosePipeIsNotRead) {
    const fs::path fifo = dir.Path / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string err;
    {
        SCOPED_TRACE("no reader");
        const int status = RetriedOnAFailedCheck([&] {
            const std::size_t before = unit.Count("M");
            Child ctl = Run({"log", "--interval", "20ms", "-o", fifo.string()});
            // Read once: the line waits for the pipe's reader.
            if (!WaitFor([&] { return unit.Count("M") > before || ctl.Wait(0ms) != -1; }))
                return -1;
            std::this_thread::sleep_for(100ms);
            ctl.Kill(SIGTERM);
            const int code = ctl.Wait();
            err = ctl.Err();
            return code;
        });
        EXPECT_EQ(status, 4) << err;
        EXPECT_NE(err.find("nothing logged"), std::string::npos) << err;
    }
    {
        SCOPED_TRACE("a reader that never reads");
        const int status = RetriedOnAFailedCheck([&] {
            int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (reader < 0)
                return -1;
            // A pipe of one page fills after a few dozen lines.
            const int size = ::fcntl(reader, F_SETPIPE_SZ, 4096);
            Child ctl = Run({"log", "--interval", "20ms", "-o", fifo.string()});
            int waiting = 0;
            const bool full = WaitFor(
                [&] {
                    return (::ioctl(reader, FIONREAD, &waiting) == 0 && waiting > size - 100) || ctl.Wait(0ms) != -1;
                },
                60s);
            // Held up in its write now.
            std::this_thread::sleep_for(200ms);
            ctl.Kill(SIGTERM);
            const int code = full && size > 0 ? ctl.Wait() : -1;
            err = ctl.Err();
            ::close(reader);
            return code;
        });
        EXPECT_EQ(status, 0) << err;
    }
}

// A log whose file is deleted while it runs would go on into a file nobody
// can see: it ends saying so.
TEST_F(Qm5ctlProcess, AnOutputFileDeletedDuringTheRunEndsTheLog) {
    const fs::path csv = dir.Path / "run.csv";
    std::string err;
    const int status = RetriedOnAFailedCheck([&] {
        Child ctl = Run({"log", "--interval", "20ms", "-o", csv.string()});
        if (WaitFor([&] { return Lines(ReadFile(csv)).size() >= 3 || ctl.Wait(0ms) != -1; }))
            fs::remove(csv);
        const int code = ctl.Wait();
        err = ctl.Err();
        return code;
    });
    EXPECT_EQ(status, 2) << err;
    EXPECT_NE(err.find("the file was deleted while the lines were written to it"), std::string::npos) << err;
}

// What a terminal shows for `bytes`: its rows, after carriage returns,
// line feeds and "erase to the end of the row". A UTF-8 character takes one
// column.
std::vector<std::string> Screen(const std::string& bytes) {
    std::vector<std::vector<std::string>> rows(1);
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        auto& row = rows.back();
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            rows.emplace_back();
            column = 0;
        } else if (bytes.compare(i, 3, "\x1b[K") == 0) {
            row.resize(std::min(row.size(), column));
            i += 2;
        } else if ((c & 0xC0) == 0x80 && column > 0) {
            row[column - 1] += char(c);
        } else {
            if (row.size() <= column)
                row.resize(column + 1, " ");
            row[column++] = std::string(1, char(c));
        }
    }
    std::vector<std::string> screen;
    for (const auto& row : rows) {
        std::string text;
        for (const auto& cell : row)
            text += cell;
        screen.push_back(text);
    }
    return screen;
}

// A pseudo-terminal for a program's standard output or error, 120 columns
// wide; what the program wrote stays readable after it ended.
class Terminal {
public:
    Terminal() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            throw std::runtime_error("no pseudo-terminal");
        path_ = ::ptsname(master_);
        winsize size{};
        size.ws_col = 120, size.ws_row = 40;
        ::ioctl(master_, TIOCSWINSZ, &size);
        keep_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (keep_ < 0)
            throw std::runtime_error("cannot open " + path_);
    }
    ~Terminal() {
        ::close(keep_);
        ::close(master_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    const std::string& Path() const { return path_; }
    // Takes in what was written so far.
    void Drain() {
        char buffer[4096];
        for (pollfd watch{master_, POLLIN, 0}; ::poll(&watch, 1, 0) > 0;) {
            ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            shown_.append(buffer, std::size_t(n));
        }
    }
    // Runs qm5ctl with its standard error here (and its output when `out`
    // is not given) until it ends; its exit status.
    int Run(std::vector<std::string> args, const std::optional<fs::path>& out = std::nullopt) {
        rig::ChildProcess ctl(QM5CTL_PATH, std::move(args), std::nullopt, out ? *out : fs::path(path_), path_);
        for (auto end = Clock::now() + 20s; ctl.Wait(0ms) == -1 && Clock::now() < end;) {
            Drain();
            std::this_thread::sleep_for(5ms);
        }
        int status = ctl.Wait(0ms);
        Drain();
        return status;
    }
    std::string Shown() const { return shown_; }
    void Clear() { shown_.clear(); }

private:
    int master_ = -1, keep_ = -1;
    std::string path_, shown_;
};

// Standard output and the status line on one terminal: each CSV line gets a
// row of its own, with no status text in front of it.
TEST_F(Qm5ctlProcess, OnATerminalEachCsvLineHasARowOfItsOwn) {
    Terminal terminal;
    // A row that holds a CSV line (a seconds field) starts with it.
    const std::regex csv(",[0-9]+\\.[0-9]{3},"), start("^([0-9]{4}-[0-9]{2}-[0-9]{2}T|time,seconds,)");
    std::vector<std::string> csvRows;
    // A connection check that a busy machine made fail ends the run before
    // any line: try again then.
    for (int attempt = 0; attempt < 3 && csvRows.size() < 4; ++attempt) {
        terminal.Clear();
        ASSERT_NE(terminal.Run({"--port", unit.Path(), "log", "--count", "8", "--interval", "20ms"}), -1);
        csvRows.clear();
        for (const std::string& row : Screen(terminal.Shown()))
            if (std::regex_search(row, csv) || row.find("time,seconds") != std::string::npos)
                csvRows.push_back(row);
    }
    EXPECT_GE(csvRows.size(), 4u) << terminal.Shown();
    for (const std::string& row : csvRows)
        EXPECT_TRUE(std::regex_search(row, start)) << row;
}

// On a terminal the log's summary names its file and gives the figures as
// the unit sent them, and the plot says which file it wrote; to a script
// the plot says nothing.
TEST_F(Qm5ctlProcess, OnATerminalTheLogAndThePlotNameTheFilesTheyWrote) {
    unit.On("M", rig::Reply("+08.646\r"));
    Terminal terminal;
    const fs::path csv = dir.Path / "run.csv", svg = dir.Path / "run.svg";
    int status = 1;
    // A connection check that a busy machine made fail: try again.
    for (int attempt = 0; attempt < 3 && status == 1; ++attempt) {
        terminal.Clear();
        status = terminal.Run({"--port", unit.Path(), "log", "--count", "3", "--interval", "20ms", "-o", csv.string()},
                              dir.Path / "csv-out");
    }
    ASSERT_EQ(status, 0) << terminal.Shown();
    const std::vector<std::string> screen = Screen(terminal.Shown());
    auto summary = std::find_if(screen.begin(), screen.end(),
                                [](const std::string& row) { return row.find(" missed slots") != std::string::npos; });
    ASSERT_NE(summary, screen.end()) << terminal.Shown();
    EXPECT_NE(summary->find("values: min +08.646, max +08.646, mean +08.646"), std::string::npos) << *summary;
    EXPECT_NE(summary->find("; written to " + csv.string()), std::string::npos) << *summary;

    terminal.Clear();
    ASSERT_EQ(terminal.Run({"plot", csv.string()}), 0) << terminal.Shown();
    EXPECT_EQ(Screen(terminal.Shown()).front(), "wrote " + svg.string());
    EXPECT_TRUE(fs::exists(svg));

    Child quiet(QM5CTL_PATH, {"plot", csv.string()}, dir.Path);
    EXPECT_EQ(quiet.Wait(), 0);
    EXPECT_EQ(quiet.Err(), "");
}

// The file system's last word on a log comes when it is closed (a network
// share that filled up): a close that fails says why.
TEST(Qm5ctlOutput, AFailedCloseSaysWhy) {
    TempDir dir;
    const fs::path path = dir.Path / "run.csv";
    qm5ctl::sys::OutputFile file;
    ASSERT_TRUE(file.Create(path.string()));
    ASSERT_TRUE(file.WriteLine("time,seconds,value,status"));
    // Its descriptor closed from under it, the close fails.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error) == path)
            ::close(std::stoi(entry.path().filename().string()));
    }
    EXPECT_FALSE(file.Close());
    EXPECT_FALSE(file.Error().empty());
}

// qm5sim linked as a COM port: peak hold on, a short logged run with the
// peaks, and its picture.
TEST(Qm5ctlWithSimulator, LogsARunWithPeaksAndPlotsIt) {
    TempDir dir;
    fs::path config = dir.Path / "config";
    fs::create_directories(config);
    Child sim(QM5SIM_PATH, {"--com", "17", "--quiet"}, dir.Path, config);
    fs::path link = config / "qm5-demo" / "ports" / "com17";
    ASSERT_TRUE(WaitFor([&] {
        std::error_code error;
        return fs::is_symlink(link, error) && fs::exists(link, error);
    }));
    // qm5sim answers in another process: on a busy machine a reply may miss
    // the 50 ms limit now and then, which fails a command as a silent unit
    // would. A script tries again; so does this test.
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--port", "COM17"});
        for (int attempt = 0;; ++attempt) {
            Child ctl(QM5CTL_PATH, args, dir.Path, config);
            int status = ctl.Wait();
            if (status == 1 && attempt < 3)
                continue;
            EXPECT_EQ(status, 0) << args[2] << ": " << ctl.Err();
            return ctl.Out();
        }
    };
    EXPECT_EQ(run({"check"}), "1.00\n");
    run({"peak-hold", "start"});
    fs::path csv = dir.Path / "sim.csv";
    run({"log", "--count", "10", "--interval", "100ms", "--peak", "-o", csv.string()});
    // Ten slots; a slot that passes while a starved reading runs is skipped,
    // not read late (the schedule itself is tested on the virtual clock).
    auto lines = Lines(ReadFile(csv));
    ASSERT_GE(lines.size(), 2u);
    ASSERT_LE(lines.size(), 11u);
    std::size_t ok = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto fields = qm5ctl::SplitCsvLine(lines[i]).value();
        ASSERT_EQ(fields.size(), 6u);
        if (fields[5] != "ok")
            continue; // late under load
        ++ok;
        double value = *qm5ctl::ParseReading(fields[2]);
        EXPECT_LE(*qm5ctl::ParseReading(fields[4]), value) << lines[i];
        EXPECT_GE(*qm5ctl::ParseReading(fields[3]), value) << lines[i];
    }
    // Under load some readings may miss their 50 ms limit; most do not.
    EXPECT_GE(ok, 1u);
    Child plot(QM5CTL_PATH, {"plot", csv.string()}, dir.Path, config);
    EXPECT_EQ(plot.Wait(), 0) << plot.Err();
    std::string svg = ReadFile(dir.Path / "sim.svg");
    EXPECT_NE(svg.find("sim.csv"), std::string::npos);
    EXPECT_NE(svg.find("<polygon"), std::string::npos);
    EXPECT_NE(svg.find(std::to_string(lines.size() - 1) + " readings, "), std::string::npos) << lines.size();
    sim.Kill(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
}

// qm5sim stopped during a log with --reconnect and started again as the
// same COM number (on another pseudo-terminal): the file shows the gap, the
// unit back, and readings again on the same slot grid.
TEST(Qm5ctlWithSimulator, ALogWithReconnectWaitsForTheUnitAndCarriesOn) {
    TempDir dir;
    fs::path config = dir.Path / "config";
    fs::create_directories(config);
    fs::path link = config / "qm5-demo" / "ports" / "com19";
    auto linked = [&] {
        std::error_code error;
        return fs::is_symlink(link, error) && fs::exists(link, error);
    };
    auto sim =
        std::make_unique<Child>(QM5SIM_PATH, std::vector<std::string>{"--com", "19", "--quiet"}, dir.Path, config);
    ASSERT_TRUE(WaitFor(linked));
    fs::path csv = dir.Path / "gap.csv";
    auto rows = [&] {
        std::vector<std::vector<std::string>> all;
        for (const auto& line : Lines(ReadFile(csv)))
            if (auto fields = qm5ctl::SplitCsvLine(line))
                all.push_back(*fields);
        return all;
    };
    auto count = [&](const std::string& status) {
        auto all = rows();
        return std::count_if(all.begin(), all.end(), [&](const auto& row) { return row.back() == status; });
    };
    // A connection check starved past its 50 ms limits on a busy machine
    // ends the program at once: tried again, as a script would.
    std::unique_ptr<Child> ctl;
    for (int attempt = 0; attempt < 3; ++attempt) {
        ctl = std::make_unique<Child>(QM5CTL_PATH,
                                      std::vector<std::string>{"--port", "COM19", "log", "--reconnect", "--interval",
                                                               "100ms", "-o", csv.string()},
                                      dir.Path, config);
        ASSERT_TRUE(WaitFor([&] { return count("ok") >= 3 || ctl->Wait(0ms) != -1; }, 30s));
        if (count("ok") >= 3)
            break;
    }
    ASSERT_GE(count("ok"), 3) << ctl->Err();

    sim->Kill(SIGTERM);
    EXPECT_EQ(sim->Wait(), 0);
    ASSERT_TRUE(WaitFor([&] { return count("lost") >= 1; }, 30s)) << ctl->Err();
    EXPECT_NE(ctl->Err().find("lost the unit"), std::string::npos) << ctl->Err();
    sim = std::make_unique<Child>(QM5SIM_PATH, std::vector<std::string>{"--com", "19", "--quiet"}, dir.Path, config);
    ASSERT_TRUE(WaitFor(linked));
    ASSERT_TRUE(WaitFor(
        [&] {
            auto all = rows();
            auto back = std::find_if(all.begin(), all.end(), [](const auto& row) { return row.back() == "event"; });
            return back != all.end() &&
                   std::count_if(back, all.end(), [](const auto& row) { return row.back() == "ok"; }) >= 3;
        },
        30s))
        << ctl->Err();
    ctl->Kill(SIGTERM);
    EXPECT_EQ(ctl->Wait(), 0) << ctl->Err();
    sim->Kill(SIGTERM);
    EXPECT_EQ(sim->Wait(), 0);

    // In order: readings, the gap's rows, the event, readings; each slot of
    // the 100 ms grid at most once (a reading is timed when it was taken, a
    // lost row at its slot's time).
    auto all = rows();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0], (std::vector<std::string>{"time", "seconds", "value", "status"}));
    std::string order;
    long lastSlot = -1;
    for (std::size_t i = 1; i < all.size(); ++i) {
        const auto& row = all[i];
        ASSERT_EQ(row.size(), 4u);
        const std::string& status = row[3];
        char kind = status == "ok" ? 'o' : status == "lost" ? 'l' : status == "event" ? 'e' : 'f';
        if (order.empty() || order.back() != kind)
            order += kind;
        if (kind == 'e') {
            EXPECT_EQ(row[2].rfind("reconnected after ", 0), 0u) << row[2];
            continue;
        }
        long ms = std::lround(*qm5ctl::ParseReading(row[1]) * 1000);
        if (kind == 'l') {
            EXPECT_EQ(ms % 100, 0) << row[1];
        }
        EXPECT_GT(ms / 100, lastSlot) << row[1];
        lastSlot = ms / 100;
    }
    // A busy machine may make a single reading late ('f') on either side.
    std::string shape = std::regex_replace(order, std::regex("f"), "");
    shape = std::regex_replace(shape, std::regex("o+"), "o");
    EXPECT_EQ(shape, "oleo") << order;
    EXPECT_EQ(ReadFile(csv).back(), '\n');
}

// The self-test against qm5sim: every line of the report in its place, a
// second open refused, and the exit status that the report's verdicts give.
// Whether the timing figures hold depends on the machine's load, so they
// are not asserted here (their judging is tested on the virtual clock).
TEST(Qm5ctlWithSimulator, SelfTestReportsEveryFigureAndExitsByItsVerdict) {
    TempDir dir;
    fs::path config = dir.Path / "config";
    fs::create_directories(config);
    Child sim(QM5SIM_PATH, {"--com", "18", "--quiet"}, dir.Path, config);
    fs::path link = config / "qm5-demo" / "ports" / "com18";
    ASSERT_TRUE(WaitFor([&] {
        std::error_code error;
        return fs::is_symlink(link, error) && fs::exists(link, error);
    }));
    long long status = -1;
    std::vector<std::string> report;
    // A connection check starved past its 50 ms limits is tried again, as
    // a script would.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const rig::ProgramResult ctl = rig::RunProgram(QM5CTL_PATH, {"--port", "COM18", "selftest"}, dir.Path / "out",
                                                       dir.Path / "err", 60s, config);
        status = ctl.Status;
        report = Lines(ctl.Out);
        EXPECT_EQ(ctl.Err, "");
        if (!rig::SelfTestStarved(report))
            break;
    }
    std::string text;
    for (const std::string& line : report)
        text += line + "\n";
    ASSERT_EQ(report.size(), 9u) << text;
    const std::vector<std::string> labels = {
        "qm5ctl ",      "system:     Linux ", "timer:      ", "port:       COM18 (", "connection: ",
        "exchanges:  ", "ticks:      ",       "exclusive:  ", "result:     "};
    rig::ExpectSelfTestReport(report, labels, status, text);
    EXPECT_EQ(report[4].rfind("connection: ok    QM5 \"1.00\", frequency ", 0), 0u) << text;
    EXPECT_EQ(report[7], "exclusive:  ok    a second open of the port was refused while it was held");
    sim.Kill(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
}

} // namespace
