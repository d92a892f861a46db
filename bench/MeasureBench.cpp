// Measuring with peak hold, as a user runs it, for a while: the tick period,
// failed exchanges, CPU, resident memory and open descriptors.
//
//   build/bench/measure_bench [--seconds N] [--sim build/qm5sim [--sim-delay MS]] [--slow-clock N] [--log FILE]
//                             [--trend [--open] [--hour]]
//
// --sim-delay MS has the simulator answer each command MS late (a slow
// unit), to set the program's CPU beside the Windows program's with the
// same unit.
//
// --trend feeds the trend as the program does (it keeps the last hour also
// while its window is closed); --open opens the trend window; --hour fills
// the trend with an hour of readings (and a mark a minute) first, so that
// the memory is what an hour of measuring leaves.
//
// --log FILE records the run as qm5-demo --log does, to set its CPU beside
// a run without.
//
// --slow-clock N runs the program's millisecond counter N times slower, so
// that its 50 ms reply limits hold under valgrind (callgrind counts the
// instructions of a tick; the 200 ms timer keeps its real period).
//
// Without --sim the unit is the in-process fake unit, which also records when
// each "M" arrives (the period the unit sees). With --sim the unit is the
// simulator in a process of its own, so the CPU figure is the program's alone.
#include "FakeUnit.h"
#include "app/Demo_Main.h"
#include "app/Demo_Trend.h"
#include "app/WindowLog.h"
#include "chart/Trend.h"
#include "platform/Clock.h"
#include "platform/vcl/Dialogs.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

long ResidentKiB() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int OpenDescriptors() {
    int count = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++count;
        closedir(d);
    }
    return count - 3; // ".", ".." and the directory's own descriptor
}

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double MainThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct PeriodStats {
    size_t count = 0;
    double median = 0, worst = 0;
};

PeriodStats Periods(const std::vector<Clock::time_point>& times) {
    std::vector<double> periods;
    for (size_t i = 1; i < times.size(); ++i)
        periods.push_back(Ms(times[i] - times[i - 1]));
    PeriodStats s;
    s.count = periods.size();
    if (periods.empty())
        return s;
    std::sort(periods.begin(), periods.end());
    s.median = periods[periods.size() / 2];
    for (double p : periods)
        s.worst = std::max(s.worst, std::fabs(p - 200.0));
    return s;
}

unsigned clockDivisor = 1;

std::uint32_t SlowTicks() {
    return std::uint32_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count() / clockDivisor);
}

} // namespace

int main(int argc, char** argv) {
    int seconds = 60;
    std::string sim, simDelay, logPath;
    bool trendFed = false, trendOpen = false, fullHour = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = std::max(5, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--sim") && i + 1 < argc)
            sim = argv[++i];
        else if (!std::strcmp(argv[i], "--sim-delay") && i + 1 < argc)
            simDelay = std::to_string(std::max(0, std::atoi(argv[++i])));
        else if (!std::strcmp(argv[i], "--log") && i + 1 < argc)
            logPath = argv[++i];
        else if (!std::strcmp(argv[i], "--trend"))
            trendFed = true;
        else if (!std::strcmp(argv[i], "--open"))
            trendOpen = true;
        else if (!std::strcmp(argv[i], "--hour"))
            fullHour = true;
        else if (!std::strcmp(argv[i], "--slow-clock") && i + 1 < argc)
            clockDivisor = unsigned(std::max(1, std::atoi(argv[++i])));
        else {
            std::fprintf(stderr,
                         "usage: %s [--seconds N] [--sim PATH-TO-qm5sim [--sim-delay MS]] [--slow-clock N] [--log FILE] "
                         "[--trend [--open] [--hour]]\n",
                         argv[0]);
            return 2;
        }
    }

    if (clockDivisor > 1)
        platform::SetTickSource(SlowTicks);
    rig::ScopedPortMap map; // COM3 of this run only
    std::unique_ptr<rig::FakeUnit> fake;
    pid_t simPid = -1;
    if (sim.empty()) {
        fake = std::make_unique<rig::FakeUnit>();
        fake->BehaveAsQm5();
        map.Link(3, fake->Path());
    } else {
        std::filesystem::remove(std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "qm5-demo/ports/com3");
        std::vector<char*> args{sim.data(), const_cast<char*>("--com"), const_cast<char*>("3"),
                                const_cast<char*>("--quiet")};
        if (!simDelay.empty()) {
            args.push_back(const_cast<char*>("--delay"));
            args.push_back(simDelay.data());
        }
        args.push_back(nullptr);
        if (posix_spawn(&simPid, sim.c_str(), nullptr, nullptr, args.data(), environ) != 0) {
            std::fprintf(stderr, "cannot start %s\n", sim.c_str());
            return 1;
        }
        auto link = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "qm5-demo/ports/com3";
        for (int i = 0; i < 100 && !std::filesystem::exists(link); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    vcl::Application->Initialize();
    vcl::SetMessageBoxHandler([](const vcl::String& text, const vcl::String&, unsigned) {
        std::fprintf(stderr, "box: %s\n", text.c_str());
        return vcl::mrOk;
    });
    vcl::Application->CreateForm(FormMain);
    FormMain->Show();
    FormMain->CheckBtnClick(nullptr);
    if (!FormMain->UnitConnected) {
        std::fprintf(stderr, "connection check failed: %s\n", FormMain->EditStatus->Text.Get().c_str());
        return 1;
    }
    FormMain->ButtonPeakHoldONClick(nullptr);
    FormMain->ButtonStartClick(nullptr);

    std::vector<Clock::time_point> ticks;
    ticks.reserve(size_t(seconds) * 6);
    int failedTicks = 0;
    FormMain->Timer1->OnTimer = [&](vcl::TObject* sender) {
        ticks.push_back(Clock::now());
        FormMain->Timer1Timer(sender);
        if (!FormMain->UnitConnected) {
            // Count it and carry on measuring, as a user would after a check.
            ++failedTicks;
            std::fprintf(stderr, "tick failed: %s\n", FormMain->EditStatus->Text.Get().c_str());
            FormMain->CheckBtnClick(nullptr);
            FormMain->ButtonPeakHoldONClick(nullptr);
            FormMain->ButtonStartClick(nullptr);
        }
    };

    // Around the bench's own tick handler, as around the window's.
    TRecordFile logFile;
    TWindowLog log(logFile, logPath);
    if (!logPath.empty()) {
        std::string message;
        if (!logFile.Create(logPath) || !log.Begin(message)) {
            std::fprintf(stderr, "cannot write %s: %s\n", logPath.c_str(), logFile.Failure().c_str());
            return 1;
        }
        log.Attach(FormMain);
    }
    Trend trend;
    if (trendFed) {
        if (fullHour) {
            // An hour of readings before now, with a mark a minute.
            for (std::int64_t ms = -3600000; ms < 0; ms += 200) {
                const double v = 10 * std::sin(double(ms) / 60000.0);
                char value[16];
                std::snprintf(value, sizeof value, "%+07.3f", v);
                trend.AddReading(ms, value, "+10.000", "-10.000", false);
                if (ms % 60000 == 0)
                    trend.AddMark(ms, "frequency set: <1,200Hz>");
            }
        }
        if (logPath.empty())
            log.Attach(FormMain);
        BindTrendWindow(FormMain, log, trend);
        if (trendOpen)
            ShowTrendWindow(log, trend);
    }

    // Settle for a second, then measure.
    QTimer::singleShot(1000, [] {});
    auto settle = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < settle)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    ticks.clear();
    if (fake)
        fake->ClearLog();
    long rssStart = ResidentKiB();
    int fdsStart = OpenDescriptors();
    double cpuStart = sim.empty() ? MainThreadCpuSeconds() : ProcessCpuSeconds();
    auto start = Clock::now();

    QTimer::singleShot(seconds * 1000, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();

    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    double cpu = (sim.empty() ? MainThreadCpuSeconds() : ProcessCpuSeconds()) - cpuStart;
    long rssEnd = ResidentKiB();
    int fdsEnd = OpenDescriptors();

    PeriodStats program = Periods(ticks);
    std::printf("measuring with peak hold for %.0f s against %s%s%s%s\n", wall,
                sim.empty() ? "the fake unit" : sim.c_str(), logPath.empty() ? "" : ", recorded to ", logPath.c_str(),
                !trendFed     ? ""
                : trendOpen   ? (fullHour ? ", the trend window open on an hour of readings" : ", the trend window open")
                : fullHour    ? ", an hour of readings in the trend, its window closed"
                              : ", the trend fed, its window closed");
    std::printf("ticks: %zu, failed ticks: %d\n", ticks.size(), failedTicks);
    std::printf("tick period at the program: median %.2f ms, worst deviation from 200 ms %.2f ms\n", program.median,
                program.worst);
    if (fake) {
        std::vector<Clock::time_point> seen;
        for (const auto& r : fake->Log())
            if (r.Command == "M")
                seen.push_back(r.At);
        PeriodStats unit = Periods(seen);
        std::printf("\"M\" period at the unit: median %.2f ms, worst deviation from 200 ms %.2f ms (%zu periods)\n",
                    unit.median, unit.worst, unit.count);
    }
    std::printf("cpu (%s): %.3f s in %.0f s = %.3f %% of one core\n", sim.empty() ? "window thread" : "whole program",
                cpu, wall, 100.0 * cpu / wall);
    std::printf("resident memory: %ld KiB at start, %ld KiB at end (%+ld KiB)\n", rssStart, rssEnd, rssEnd - rssStart);
    std::printf("open descriptors: %d at start, %d at end\n", fdsStart, fdsEnd);

    FormMain->QuitBtnClick(nullptr);
    vcl::Application->Finalize();
    if (simPid > 0) {
        kill(simPid, SIGTERM);
        waitpid(simPid, nullptr, 0);
    }
    return failedTicks == 0 ? 0 : 1;
}
