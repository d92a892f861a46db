// qm5ctl with --port rfc2217://127.0.0.1:PORT, against qm5sim behind a real
// RFC 2217 server (ser2net, or python3-serial's server) on the loopback address.
#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "Lines.h"
#include "NetworkUnit.h"
#include "ProgramRun.h"
#include "qm5ctl/ReplyFormat.h"

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rig::ServerKind;

using rig::Lines;
using Result = rig::ProgramResult;

class Qm5ctlOverNetwork : public ::testing::TestWithParam<ServerKind> {
protected:
    void SetUp() override { server.emplace(GetParam(), sim.Device()); }

    // One run of qm5ctl on the server's address.
    Result Run(std::vector<std::string> args) {
        args.insert(args.begin(), {"--port", server->Address()});
        const fs::path out = dir.Path / ("out" + std::to_string(++runs)),
                       err = dir.Path / ("err" + std::to_string(runs));
        return rig::RunProgram(QM5CTL_PATH, args, out, err, 60s, dir.Path);
    }
    // qm5sim answers in another process, behind another, on the real clock:
    // on a busy machine a reply may miss its 50 ms limit now and then, which
    // fails a command as a silent unit would (status 1). A script tries
    // again; so does this test.
    static constexpr int kAttempts = 6;
    Result RunDone(const std::vector<std::string>& args) {
        Result result;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            result = Run(args);
            if (result.Status != 1)
                break;
        }
        EXPECT_EQ(result.Status, 0) << args[0] << ": " << result.Err << server->Log();
        return result;
    }
    bool SimAnswered(const std::string& command) const {
        return sim.Log().find("\"" + command + "\\r\" -> \"OK\\r\"") != std::string::npos;
    }

    rig::TempDir dir{"qm5ctl-net"};
    rig::SimulatorOnPty sim;
    std::optional<rig::Rfc2217Server> server;
    int runs = 0;
};

std::string ServerName(const ::testing::TestParamInfo<ServerKind>& info) {
    return info.param == ServerKind::Ser2net ? "ser2net" : "pyserial";
}

} // namespace

// Every command through the server, each checked on the unit's side or by
// reading back what it set.
TEST_P(Qm5ctlOverNetwork, EachCommandReachesTheUnit) {
    EXPECT_EQ(RunDone({"check"}).Out, "1.00\n");
    EXPECT_EQ(RunDone({"--baud", "38400", "check"}).Out, "1.00\n") << "the rate acknowledged";
    RunDone({"frequency", "50Hz"});
    EXPECT_EQ(RunDone({"frequency"}).Out, "50Hz\n");
    RunDone({"zero-shift", "on"});
    RunDone({"zero-shift", "off"});
    EXPECT_TRUE(SimAnswered("ZS") && SimAnswered("ZR")) << sim.Log();
    const std::string value = RunDone({"value"}).Out;
    EXPECT_TRUE(value.size() == 8 && qm5ctl::ParseReading(value.substr(0, 7))) << value;

    // A short logged run with peak hold: the peaks bracket every value.
    RunDone({"peak-hold", "start"});
    const fs::path csv = dir.Path / "run.csv";
    RunDone({"log", "--count", "5", "--interval", "100ms", "--peak", "-o", csv.string()});
    const auto lines = Lines(rig::ReadWholeFile(csv));
    ASSERT_GE(lines.size(), 2u);
    std::size_t ok = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto fields = qm5ctl::SplitCsvLine(lines[i]).value();
        ASSERT_EQ(fields.size(), 6u) << lines[i];
        if (fields[5] != "ok")
            continue; // a reply late under load
        ++ok;
        const double reading = *qm5ctl::ParseReading(fields[2]);
        EXPECT_GE(*qm5ctl::ParseReading(fields[3]), reading) << lines[i];
        EXPECT_LE(*qm5ctl::ParseReading(fields[4]), reading) << lines[i];
    }
    EXPECT_GE(ok, 1u);
}

INSTANTIATE_TEST_SUITE_P(Servers, Qm5ctlOverNetwork, ::testing::Values(ServerKind::Ser2net, ServerKind::PySerial),
                         ServerName);

using Qm5ctlOverSer2net = Qm5ctlOverNetwork;

// The server goes away during a log: the run ends as with a unit lost, its
// readings kept; once the server is back a new run connects afresh.
TEST_P(Qm5ctlOverSer2net, AServerStoppedDuringALogEndsItAsAUnitLost) {
    const fs::path csv = dir.Path / "run.csv";
    const fs::path out = dir.Path / "log.out", err = dir.Path / "log.err";
    int status = -1;
    for (int attempt = 0; attempt < kAttempts && status == -1; ++attempt) {
        rig::ChildProcess log(QM5CTL_PATH,
                              {"--port", server->Address(), "log", "--interval", "100ms", "-o", csv.string()}, dir.Path,
                              out, err);
        // Two readings written: the run is under way. A connection check that
        // a busy machine made fail ends it before that: try again then.
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (Lines(rig::ReadWholeFile(csv)).size() < 3 && log.Wait(0ms) == -1 &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(10ms);
        if (log.Wait(0ms) != -1)
            continue;
        ASSERT_GE(Lines(rig::ReadWholeFile(csv)).size(), 3u);
        server->Stop();
        status = log.Wait(60s);
        ASSERT_NE(status, -1) << "the log did not end";
    }
    EXPECT_EQ(status, 1) << rig::ReadWholeFile(err);
    EXPECT_NE(rig::ReadWholeFile(err).find("lost the unit"), std::string::npos) << rig::ReadWholeFile(err);
    const std::string text = rig::ReadWholeFile(csv);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find(",timeout"), std::string::npos) << text;

    EXPECT_EQ(Run({"check"}).Status, 3) << "nothing listens now";
    server->Start();
    EXPECT_EQ(RunDone({"check"}).Out, "1.00\n");
}

// ser2net serves one client: a second is refused, as a local port held by
// another program is (exit status 3).
TEST_P(Qm5ctlOverSer2net, APortServedToAnotherClientIsHeld) {
    // The other client never answers the server's negotiation: a server
    // may drop it meanwhile, and the port is then free for the check, which
    // proves nothing. Only a check while the other is still held counts.
    Result result;
    for (int attempt = 0; attempt < 5; ++attempt) {
        rig::HeldConnection other(server->Port());
        ASSERT_TRUE(other.Served());
        result = Run({"check"});
        if (result.Status != 0 || other.StillHeld())
            break;
    }
    EXPECT_EQ(result.Status, 3);
    EXPECT_NE(result.Err.find("held by another program"), std::string::npos) << result.Err;
    EXPECT_EQ(Lines(result.Err).size(), 1u) << result.Err;
}

INSTANTIATE_TEST_SUITE_P(Servers, Qm5ctlOverSer2net, ::testing::Values(ServerKind::Ser2net), ServerName);
