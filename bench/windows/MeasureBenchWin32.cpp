// Measuring with peak hold on Windows (or under Wine) against the unit on
// COM3, as a user runs it, for a while: the tick period (median and worst
// deviation from 200 ms), ticks that failed, the time of an exchange from
// the command handed over to the reply taken (and the waits it took), the
// share of a core used and the working set.
//
//   measure_bench.exe [--seconds N] [--no-unit]        (make bench-windows)
//
// --no-unit runs the same window and timer without the unit: each tick only
// sets the three value fields, as the bare anchor program does, so that the
// share of the serial exchanges shows apart.
#include "app/Demo_Main.h"
#include "serial/SerialIo.h"
#include "serial/SerialPortRelay.h"
#include "platform/vcl/Dialogs.h"

#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

double NowMs() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f{};
        ::QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    return double(now.QuadPart) * 1000.0 / double(frequency.QuadPart);
}

double CpuMs() {
    FILETIME created, exited, kernel, user;
    ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto ms = [](const FILETIME& t) { return double((ULONGLONG(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e4; };
    return ms(kernel) + ms(user);
}

// Stands between the driver and the system's serial services and times each
// exchange: from the command written to the reply read.
class TimedSerial final : public platform::TSerialIo {
public:
    std::vector<double> exchanges;
    std::vector<int> waits;     // per exchange
    std::vector<double> writes; // the write call of each exchange

    std::shared_ptr<platform::TSerialPort> Open(const std::string& portName, platform::TOpenError& error) override {
        auto port = platform::SystemSerialIo().Open(portName, error);
        return port ? std::make_shared<Port>(*this, std::move(port)) : nullptr;
    }

private:
    class Port final : public platform::TSerialPortRelay {
    public:
        Port(TimedSerial& timed, std::shared_ptr<platform::TSerialPort> port)
            : TSerialPortRelay(std::move(port)), timed_(timed) {}

        bool Read(void* buf, std::uint32_t size, std::uint32_t& done) override {
            const bool ok = TSerialPortRelay::Read(buf, size, done);
            if (done > 0 && timed_.sentAt_ >= 0) {
                timed_.exchanges.push_back(NowMs() - timed_.sentAt_);
                timed_.waits.push_back(timed_.waits_);
                timed_.sentAt_ = -1;
            }
            return ok;
        }
        bool Write(const void* buf, std::uint32_t size, std::uint32_t& done) override {
            const double start = NowMs();
            const bool ok = TSerialPortRelay::Write(buf, size, done);
            if (done > 0) {
                timed_.sentAt_ = NowMs();
                timed_.writes.push_back(timed_.sentAt_ - start);
                timed_.waits_ = 0;
            }
            return ok;
        }
        void WaitForInput(std::uint32_t timeoutMs) override {
            ++timed_.waits_;
            TSerialPortRelay::WaitForInput(timeoutMs);
        }

    private:
        TimedSerial& timed_;
    };

    double sentAt_ = -1;
    int waits_ = 0;
};

template <typename T> T Percentile(std::vector<T> values, double p) {
    if (values.empty())
        return T{};
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

} // namespace

int main(int argc, char** argv) {
    int seconds = 60;
    bool unit = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::max(1, std::atoi(argv[i + 1]));
        unit = unit && std::strcmp(argv[i], "--no-unit") != 0;
    }

    int boxes = 0;
    vcl::SetMessageBoxHandler([&](const vcl::String&, const vcl::String&, unsigned) {
        ++boxes;
        return vcl::mrOk;
    });
    TimedSerial timed;
    platform::SetSerialIo(&timed);
    vcl::Application->Initialize();
    vcl::Application->CreateForm(FormMain);
    if (unit) {
        FormMain->CheckBtnClick(nullptr);
        if (!FormMain->UnitConnected) {
            std::fprintf(stderr, "measure_bench: no unit on COM3 (%s)\n", FormMain->EditStatus->Text.Get().c_str());
            return 1;
        }
        FormMain->ButtonPeakHoldONClick(nullptr);
        FormMain->ButtonStartClick(nullptr);
    } else {
        FormMain->Timer1->OnTimer = [](vcl::TObject*) {
            static int n = 0;
            ++n;
            char text[16];
            vcl::TEdit* fields[3] = {FormMain->EditMain, FormMain->EditMax, FormMain->EditMin};
            for (int i = 0; i < 3; ++i) {
                std::snprintf(text, sizeof(text), "%+07.3f", (n * (i + 3) % 2000) / 100.0 - 10.0);
                fields[i]->Text = text;
            }
        };
        FormMain->Timer1->Interval = 200;
        FormMain->Timer1->Enabled = true;
    }

    std::vector<double> ticks;
    int failed = 0;
    const double cpuStart = CpuMs(), start = NowMs();
    vcl::TNotifyEvent tick = FormMain->Timer1->OnTimer;
    FormMain->Timer1->OnTimer = [&](vcl::TObject* sender) {
        ticks.push_back(NowMs());
        tick(sender);
        if (!FormMain->Timer1->Enabled) { // a failed reading stops the measurement
            ++failed;
            FormMain->QuitBtnClick(nullptr);
        } else if (NowMs() - start >= seconds * 1000.0) {
            FormMain->QuitBtnClick(nullptr); // between ticks, so no reading is cut off
        }
    };

    vcl::Application->Run();
    const double cpu = CpuMs() - cpuStart, wall = NowMs() - start;

    std::vector<double> periods;
    for (std::size_t i = 1; i < ticks.size(); ++i)
        periods.push_back(ticks[i] - ticks[i - 1]);
    std::sort(periods.begin(), periods.end());
    double worst = 0;
    for (double p : periods)
        worst = std::max(worst, std::fabs(p - 200.0));
    const double median = periods.empty() ? 0 : periods[periods.size() / 2];
    PROCESS_MEMORY_COUNTERS memory{};
    memory.cb = sizeof(memory);
    ::GetProcessMemoryInfo(::GetCurrentProcess(), &memory, sizeof(memory));

    if (unit)
        std::printf("measuring with peak hold for %d s against COM3\n", seconds);
    else
        std::printf("the window's three value fields set at each tick for %d s, without the unit\n", seconds);
    std::printf("  ticks %zu, failed %d, error boxes %d\n", ticks.size(), failed, boxes);
    std::printf("  tick period median %.2f ms, worst deviation from 200 ms %.2f ms\n", median, worst);
    std::printf("  exchange, command to reply: median %.2f ms, 90 %% %.2f ms, worst %.2f ms (%zu exchanges)\n",
                Percentile(timed.exchanges, 0.5), Percentile(timed.exchanges, 0.9), Percentile(timed.exchanges, 1.0),
                timed.exchanges.size());
    std::printf("  waits per exchange: median %d, worst %d; the write before: median %.2f ms, 90 %% %.2f ms\n",
                Percentile(timed.waits, 0.5), Percentile(timed.waits, 1.0), Percentile(timed.writes, 0.5),
                Percentile(timed.writes, 0.9));
    std::printf("  CPU %.2f %% of one core\n", 100.0 * cpu / wall);
    std::printf("  working set %zu KiB, peak %zu KiB\n", std::size_t(memory.WorkingSetSize / 1024),
                std::size_t(memory.PeakWorkingSetSize / 1024));
    vcl::Application->Finalize();
    platform::SetSerialIo(nullptr);
    return failed == 0 ? 0 : 1;
}
