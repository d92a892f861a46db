// A unit on another machine, played on the loopback: qm5sim on a
// pseudo-terminal with ser2net (RFC 2217) in front of it. Side by side in one
// run: the "M" round trip on the pseudo-terminal directly, and through
// ser2net set up as the README shows, with its defaults and with the other
// ways of passing a reply on, with this program's driver at both line rates
// and with python3-serial's RFC 2217 client (and this program's driver
// through python3-serial's server, for comparison); then
// the CPU of measuring with peak hold (three exchanges every 200 ms) through
// ser2net and directly, this process's and ser2net's.
//
//   build/bench/rfc2217_bench [--exchanges N] [--seconds S]
#include "NetworkUnit.h"
#include "unit/UnitExchange.h"
#include "platform/vcl/Messages.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ProcessCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// CPU time of another process (user + system), from /proc.
double ChildCpuMs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::vector<std::string> fields;
    std::string field;
    for (std::size_t i = close + 2; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += text[i];
        }
    }
    // Fields from the state on: utime and stime are the 12th and 13th.
    if (fields.size() < 13)
        return 0;
    return (std::stod(fields[11]) + std::stod(fields[12])) * 1e3 / double(::sysconf(_SC_CLK_TCK));
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    std::size_t index = std::size_t(p * double(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

struct RoundTrips {
    double Median = 0, P99 = 0;
    int Failed = 0;
};

RoundTrips MeasureDriver(const std::string& port, int exchanges, TBaudRate rate = br115200) {
    TSerialPortDriver driver(nullptr);
    driver.SetPortName(port);
    driver.SetBaudRate(rate);
    RoundTrips result;
    if (!driver.Connect()) {
        std::fprintf(stderr, "cannot open %s\n", port.c_str());
        result.Failed = exchanges;
        return result;
    }
    std::vector<double> times;
    char command[8], reply[8];
    std::strcpy(command, "?"); // the first exchange on a fresh connection is not counted
    QueryUnit(&driver, command, reply, 2, 50);
    for (int i = 0; i < exchanges; ++i) {
        std::strcpy(command, "M");
        auto start = Clock::now();
        if (QueryUnit(&driver, command, reply, 7, 50))
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        else
            ++result.Failed;
    }
    result.Median = Percentile(times, 0.5);
    result.P99 = Percentile(times, 0.99);
    return result;
}

// python3-serial's client on the same server, in a child process that
// prints "median p99 failed" in milliseconds, at 115200 bit/s. ser2net in front of a
// pseudo-terminal never acknowledges modem-line control: the client is told
// not to wait for that (its documented ign_set_control).
RoundTrips MeasurePython(const std::string& address, int exchanges, const std::string& folder) {
    const std::string script = R"(
import serial, sys, time
port = serial.serial_for_url(sys.argv[1] + '?ign_set_control', baudrate=115200, timeout=0.05)
times, failed = [], 0
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    port.write(b'M\r')
    reply = port.read(8)
    if len(reply) == 8:
        times.append((time.perf_counter() - start) * 1e3)
    else:
        failed += 1
port.close()
times.sort()
print(times[len(times) // 2], times[min(len(times) - 1, int(0.99 * (len(times) - 1) + 0.5))], failed)
)";
    const std::string out = folder + "/python.out";
    rig::ChildProcess python("/usr/bin/python3", {"-c", script, address, std::to_string(exchanges)}, std::nullopt, out,
                             folder + "/python.err");
    RoundTrips result;
    if (python.Wait(std::chrono::minutes(5)) != 0) {
        std::fprintf(stderr, "python3-serial's client failed: %s\n",
                     rig::ReadWholeFile(folder + "/python.err").c_str());
        result.Failed = exchanges;
        return result;
    }
    std::ifstream in(out);
    in >> result.Median >> result.P99 >> result.Failed;
    return result;
}

struct Cpu {
    double Own = 0, Server = 0; // per second of measuring, ms
    int Failed = 0;
};

// Measuring with peak hold for `seconds`: "M", "PP" and "PM" every 200 ms.
Cpu MeasureCpu(const std::string& port, int seconds, pid_t server) {
    TSerialPortDriver driver(nullptr);
    driver.SetPortName(port);
    driver.SetBaudRate(br115200);
    Cpu result;
    if (!driver.Connect()) {
        std::fprintf(stderr, "cannot open %s\n", port.c_str());
        return result;
    }
    const double ownBefore = ProcessCpuMs(), serverBefore = server > 0 ? ChildCpuMs(server) : 0;
    char command[8], reply[8];
    auto next = Clock::now();
    for (int tick = 0; tick < seconds * 5; ++tick) {
        next += std::chrono::milliseconds(200);
        for (const char* c : {"M", "PP", "PM"}) {
            std::strcpy(command, c);
            result.Failed += !QueryUnit(&driver, command, reply, 7, 50);
        }
        std::this_thread::sleep_until(next);
    }
    result.Own = (ProcessCpuMs() - ownBefore) / seconds;
    result.Server = server > 0 ? (ChildCpuMs(server) - serverBefore) / seconds : 0;
    return result;
}

} // namespace

int main(int argc, char** argv) {
    int exchanges = 1000, seconds = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--exchanges") == 0)
            exchanges = std::max(10, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::max(1, std::atoi(argv[i + 1]));
    }
    QCoreApplication app(argc, argv); // the driver waits through the event loop, as in the program
    platform::SetWaitHook(&vcl::MessageLoopWaits);

    rig::TempDir folder("qm5-rfc2217-bench");
    rig::SimulatorOnPty sim(false);
    std::printf("qm5sim on %s\n", sim.Device().c_str());
    std::printf("\"M\" round trip, %d exchanges each (ms):\n", exchanges);
    auto row = [](const char* what, const RoundTrips& trips) {
        std::printf("  %-60s median %7.3f  p99 %7.3f  failed %d\n", what, trips.Median, trips.P99, trips.Failed);
    };
    const RoundTrips direct = MeasureDriver(sim.Device(), exchanges);
    row("pseudo-terminal directly", direct);
    bool ran = direct.Failed < exchanges;

    // ser2net set up as the README shows, beside its defaults and the other
    // ways of having it pass a reply on, with this program's client at both
    // line rates and with python3-serial's client.
    RoundTrips readme, defaults, python, pythonDefaults;
    for (rig::Ser2netSetup setup : {rig::Ser2netSetup::Readme, rig::Ser2netSetup::Defaults,
                                    rig::Ser2netSetup::SendOnCr, rig::Ser2netSetup::SendOnCrNoDelay}) {
        rig::Rfc2217Server ser2net(rig::ServerKind::Ser2net, sim.Device(), setup);
        const std::string name = std::string("ser2net, ") + rig::Ser2netSetupName(setup);
        const RoundTrips fast = MeasureDriver(ser2net.Address(), exchanges, br115200);
        const RoundTrips slow = MeasureDriver(ser2net.Address(), exchanges, br38400);
        row((name + ", ours, 115200").c_str(), fast);
        row((name + ", ours, 38400").c_str(), slow);
        ran = ran && fast.Failed < exchanges && slow.Failed < exchanges;
        if (setup == rig::Ser2netSetup::Readme || setup == rig::Ser2netSetup::Defaults) {
            const RoundTrips client = MeasurePython(ser2net.Address(), exchanges, folder.Path.string());
            row((name + ", python3-serial's client").c_str(), client);
            ran = ran && client.Failed < exchanges;
            (setup == rig::Ser2netSetup::Readme ? readme : defaults) = fast;
            (setup == rig::Ser2netSetup::Readme ? python : pythonDefaults) = client;
        }
    }
    RoundTrips otherServer;
    {
        rig::Rfc2217Server pyserial(rig::ServerKind::PySerial, sim.Device());
        otherServer = MeasureDriver(pyserial.Address(), exchanges);
    }
    row("python3-serial's server, ours", otherServer);
    ran = ran && otherServer.Failed < exchanges;
    if (direct.Median > 0 && readme.Median > 0 && defaults.Median > 0)
        std::printf("  ratios of the medians: README setup / directly %.1f, ser2net's defaults / README setup %.1f, "
                    "python3-serial / ours (README setup) %.2f\n",
                    readme.Median / direct.Median, defaults.Median / readme.Median, python.Median / readme.Median);

    rig::Rfc2217Server ser2net(rig::ServerKind::Ser2net, sim.Device());
    const Cpu directCpu = MeasureCpu(sim.Device(), seconds, -1);
    const Cpu networkCpu = MeasureCpu(ser2net.Address(), seconds, ser2net.Pid());
    std::printf("measuring with peak hold, %d s each (CPU ms per second of measuring):\n", seconds);
    std::printf("  pseudo-terminal directly  this process %6.3f                 failed %d\n", directCpu.Own,
                directCpu.Failed);
    std::printf("  through ser2net           this process %6.3f  ser2net %6.3f  failed %d\n", networkCpu.Own,
                networkCpu.Server, networkCpu.Failed);
    if (directCpu.Own > 0)
        std::printf("  ratio of this process's CPU: through ser2net / directly %.2f\n", networkCpu.Own / directCpu.Own);
    // A reading late under load is a figure; only a part that could not run at all fails the run.
    return ran && networkCpu.Own > 0 ? 0 : 1;
}
