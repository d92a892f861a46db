// qm5ctl against a hostile RFC 2217 server on the loopback address: one
// that floods without end, one that agrees and then stalls. Whatever the
// server does, the run ends within its limits, its memory stays small and a
// stop ends it at once.
#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "FakeRfc2217.h"

#include <chrono>
#include <string>
#include <sys/resource.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using rig::ServerScript;

ServerScript Unit() {
    ServerScript script;
    script.Replies["?"] = "OK\r";
    script.Replies["U?"] = "QM5\r";
    script.Replies["V?"] = "1.00\r";
    script.Replies["M"] = "+01.000\r";
    return script;
}

// The largest resident memory of any qm5ctl run so far, in KiB.
long PeakChildMemoryKb() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
}

} // namespace

// Every flood, and a server that also reads nothing: "qm5ctl check" ends
// with the port's failure within the open's 3 s,
// in a few MB.
TEST(HostileServer, ACheckEndsWithinItsLimitsWhateverTheServerSends) {
    struct Case {
        const char* Name;
        ServerScript::Flood Flood;
        bool Deaf;
    };
    const Case cases[] = {
        {"Telnet NOPs", ServerScript::Nops, false},
        {"a subnegotiation without end", ServerScript::EndlessSubnegotiation, false},
        {"state notifications", ServerScript::Notifications, false},
        {"signature requests", ServerScript::SignatureRequests, false},
        {"unknown options", ServerScript::UnknownOptions, false},
        {"unknown options, reading nothing", ServerScript::UnknownOptions, true},
        {"data", ServerScript::Data, false},
    };
    rig::TempDir dir{"qm5ctl-hostile"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ServerScript script = Unit();
        script.Floods = c.Flood;
        script.Deaf = c.Deaf;
        rig::FakeRfc2217Server server(script);
        const fs::path err = dir.Path / "err";
        const auto start = Clock::now();
        rig::ChildProcess ctl(QM5CTL_PATH, {"--port", server.Address(), "check"}, dir.Path, std::nullopt, err);
        const int status = ctl.Wait(60s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        EXPECT_EQ(status, 3) << rig::ReadWholeFile(err);
        // 3 s at the most, by its limit; without bounds it never ended.
        EXPECT_LT(took, 10s);
        std::printf("[ figure   ] %s: check failed after %lld ms\n", c.Name, static_cast<long long>(took.count()));
    }
    // Without a bound the client's answers alone grew by 100 MB a second; a
    // run takes a few MB (some 70 MB with the sanitizers' shadow memory).
    EXPECT_LT(PeakChildMemoryKb(), 256 * 1024);
    std::printf("[ figure   ] peak memory of a run: %ld KiB\n", PeakChildMemoryKb());
}

// A server that agrees and then answers nothing more: the open waits for it
// up to its limits, and SIGTERM ends that wait at once, as it ends a log
// anywhere else; nothing was logged.
TEST(HostileServer, AStopEndsALogWaitingForTheServer) {
    ServerScript script = Unit();
    script.Stalls = true;
    rig::FakeRfc2217Server server(script);
    rig::TempDir dir{"qm5ctl-hostile"};
    const fs::path err = dir.Path / "err";
    rig::ChildProcess ctl(QM5CTL_PATH, {"--port", server.Address(), "log", "--reconnect", "--count", "3"}, dir.Path,
                          std::nullopt, err);
    // The negotiation is done: the program now waits for the server's answers.
    const auto limit = Clock::now() + 30s;
    while (!server.Negotiated() && Clock::now() < limit)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(server.Negotiated());
    const auto stop = Clock::now();
    ctl.Kill(SIGTERM);
    const int status = ctl.Wait(30s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stop);
    EXPECT_EQ(status, 4) << rig::ReadWholeFile(err);
    EXPECT_NE(rig::ReadWholeFile(err).find("nothing logged"), std::string::npos) << rig::ReadWholeFile(err);
    // The open alone would have waited 3 s more.
    EXPECT_LT(took, 2500ms);
    std::printf("[ figure   ] the stop ended the run after %lld ms\n", static_cast<long long>(took.count()));
}

// What qm5ctl says when a server will not serve: the server's own words,
// and the network reason for settings it refused.
TEST(HostileServer, Qm5ctlSaysWhyTheServerWouldNotServe) {
    struct Case {
        const char* Name;
        ServerScript Script;
        const char* Said;
    };
    ServerScript missingDevice;
    missingDevice.Greet = ServerScript::CloseWithText;
    missingDevice.Text = "Device open failure: Value or file not found\r\n";
    ServerScript refusedRate = Unit();
    refusedRate.RefuseRate = true;
    const Case cases[] = {
        {"a server whose device is missing", missingDevice,
         "the serial server closed the connection, saying \"Device open failure: Value or file not found\""},
        {"a server that refuses the rate", refusedRate, "the line settings failed: the server refused the rate"},
    };
    rig::TempDir dir{"qm5ctl-hostile"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        rig::FakeRfc2217Server server(c.Script);
        const fs::path err = dir.Path / "err";
        rig::ChildProcess ctl(QM5CTL_PATH, {"--port", server.Address(), "check"}, dir.Path, std::nullopt, err);
        EXPECT_EQ(ctl.Wait(60s), 3);
        EXPECT_NE(rig::ReadWholeFile(err).find(c.Said), std::string::npos) << rig::ReadWholeFile(err);
    }
}
