// What waiting costs on a network port beside a local one: the CPU time of
// the window's thread while exchanges wait for a unit that does not answer
// (each wait sleeps on the socket, or on the pseudo-terminal), and the time
// of an exchange that is answered at once over the loopback.
//
//   build/bench/network_wait_bench [seconds]
#include "FakeRfc2217.h"
#include "FakeUnit.h"
#include "unit/UnitExchange.h"
#include "platform/vcl/Messages.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// CPU per second of waiting for replies that never come, and the median
// time of an exchange that is answered.
void Measure(const char* name, const std::string& port, int seconds) {
    TSerialPortDriver driver(nullptr);
    driver.SetPortName(port);
    driver.SetBaudRate(br115200);
    if (!driver.Connect()) {
        std::printf("%s: cannot open %s\n", name, port.c_str());
        return;
    }
    char command[8], reply[16];
    const auto start = std::chrono::steady_clock::now();
    const double cpuBefore = ThreadCpuMs();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
        std::strcpy(command, "X"); // no reply: the exchange waits its whole limit
        QueryUnit(&driver, command, reply, 7, 200);
    }
    const double wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const double cpuMs = ThreadCpuMs() - cpuBefore;
    std::vector<double> answered;
    for (int i = 0; i < 200; ++i) {
        std::strcpy(command, "V?");
        const auto before = std::chrono::steady_clock::now();
        if (QueryUnit(&driver, command, reply, 4, 1000))
            answered.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count());
    }
    std::sort(answered.begin(), answered.end());
    std::printf("%-8s waiting: %.2f ms CPU per second (%.3f %%); answered exchange: median %.3f ms (%zu of 200)\n",
                name, cpuMs / (wallMs / 1000.0), cpuMs / wallMs * 100.0,
                answered.empty() ? 0.0 : answered[answered.size() / 2], answered.size());
}

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    QCoreApplication app(argc, argv); // the driver waits through the event loop, as in the program
    platform::SetWaitHook(&vcl::MessageLoopWaits);

    rig::FakeUnit unit;
    unit.On("V?", rig::Reply("1.00\r"));
    Measure("local", unit.Path(), seconds);

    rig::ServerScript script;
    script.Replies["V?"] = "1.00\r";
    rig::FakeRfc2217Server server(script);
    Measure("network", server.Address(), seconds);
    return 0;
}
