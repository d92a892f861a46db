// What one unit exchange costs: CPU time while the unit takes its time to
// answer, and how soon after the unit's last byte the exchange returns.
//
//   build/bench/exchange_bench [exchanges]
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
#include <vector>

namespace {

double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double Percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    size_t index = size_t(p * double(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

} // namespace

int main(int argc, char** argv) {
    int exchanges = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000;
    QCoreApplication app(argc, argv); // the driver waits through the event loop, as in the program
    platform::SetWaitHook(&vcl::MessageLoopWaits);

    rig::FakeUnit unit;
    TSerialPortDriver driver(nullptr);
    driver.SetPortName(unit.Path());
    driver.SetBaudRate(br115200);
    if (!driver.Connect()) {
        std::fprintf(stderr, "cannot open %s\n", unit.Path().c_str());
        return 1;
    }
    char command[8], reply[8];

    // 1. CPU time of an exchange whose reply comes 40 ms after the command.
    unit.On("M", rig::Reply("+1.2345\r", 40));
    std::vector<double> cpu;
    int failed = 0;
    for (int i = 0; i < 50; ++i) {
        std::strcpy(command, "M");
        double before = ThreadCpuMs();
        failed += !QueryUnit(&driver, command, reply, 7, 100);
        cpu.push_back(ThreadCpuMs() - before);
    }
    std::printf("cpu per exchange, reply after 40 ms (50 exchanges): median %.3f ms, max %.3f ms"
                " (target < 1 ms; a busy wait uses 40 ms)\n",
                Percentile(cpu, 0.5), Percentile(cpu, 1.0));

    // 2. Latency from the unit's last reply byte to the exchange returning.
    std::vector<double> latency;
    for (int i = 0; i < exchanges; ++i) {
        unit.On("M", rig::Reply("+1.234", 1).Then(1 + i % 3, "5\r"));
        std::strcpy(command, "M");
        bool ok = QueryUnit(&driver, command, reply, 7, 50);
        auto returned = rig::Clock::now();
        if (!ok) {
            ++failed;
            continue;
        }
        latency.push_back(std::chrono::duration<double, std::milli>(returned - unit.LastSent()).count());
    }
    std::printf("last reply byte to exchange return (%zu exchanges): median %.3f ms, p99 %.3f ms, max %.3f ms"
                " (targets: median < 0.5 ms, p99 < 2 ms)\n",
                latency.size(), Percentile(latency, 0.5), Percentile(latency, 0.99), Percentile(latency, 1.0));
    std::printf("failed exchanges: %d\n", failed);
    return failed == 0 ? 0 : 1;
}
