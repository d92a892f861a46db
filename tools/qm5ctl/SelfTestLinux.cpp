// The self-test's system side on Linux. The window's poll timer is Qt's
// precise timer: its event loop sleeps in poll until the next due time on
// the monotonic clock. qm5ctl has no Qt event loop, so it waits the same
// way itself: ppoll up to the due time, the schedule kept on the monotonic
// clock, and ticks that fell due while the handler ran dropped, as the
// window's timer drops them.
#include "SelfTest.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <time.h>

#include <cstdio>
#include <fstream>

namespace qm5ctl {
namespace {

std::int64_t Nanos() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// PRETTY_NAME of /etc/os-release, without its quotes.
std::string Distribution() {
    std::ifstream in("/etc/os-release");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("PRETTY_NAME=", 0) != 0)
            continue;
        std::string name = line.substr(12);
        if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front())
            name = name.substr(1, name.size() - 2);
        return name;
    }
    return "";
}

class LinuxSelfTest final : public SelfTestSystem {
public:
    std::uint64_t Micros() override { return std::uint64_t(Nanos() / 1000); }

    void RunTicks(std::uint32_t periodMs, unsigned ticks, const std::function<void()>& onTick) override {
        const std::int64_t period = std::int64_t(periodMs) * 1000000;
        const std::int64_t start = Nanos();
        const std::int64_t giveUp = start + 2 * period * std::int64_t(ticks);
        std::int64_t due = start + period;
        for (unsigned done = 0; done < ticks;) {
            std::int64_t now = Nanos();
            if (now >= giveUp)
                return;
            if (now < due) {
                const std::int64_t wait = std::min(due, giveUp) - now;
                timespec timeout{time_t(wait / 1000000000), long(wait % 1000000000)};
                ::ppoll(nullptr, 0, &timeout, nullptr);
                continue;
            }
            onTick();
            ++done;
            now = Nanos();
            do
                due += period;
            while (due <= now);
        }
    }

    std::string TimerResolution() override {
        timespec resolution{};
        clock_getres(CLOCK_MONOTONIC, &resolution);
        const int slack = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        char text[160];
        std::snprintf(
            text, sizeof text, "ppoll to due times on CLOCK_MONOTONIC, resolution %.0f ns, timer slack %.3f ms",
            double(resolution.tv_sec) * 1e9 + double(resolution.tv_nsec), slack < 0 ? 0.0 : double(slack) / 1e6);
        return text;
    }

    std::string Version() override {
        utsname name{};
        std::string text = ::uname(&name) == 0 ? std::string(name.sysname) + " " + name.release + " " + name.machine
                                               : std::string("Linux");
        if (std::string distribution = Distribution(); !distribution.empty())
            text += ", " + distribution;
        return text;
    }
};

} // namespace

std::unique_ptr<SelfTestSystem> MakeSelfTestSystem() {
    return std::make_unique<LinuxSelfTest>();
}

} // namespace qm5ctl
