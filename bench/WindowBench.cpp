// QM5 Demo's window on a real X server beside a bare Qt 6 window (the
// anchor, bench/AnchorQt.cpp), each figure taken in the same run as the
// anchor's, so that what else the machine does weighs on both alike:
//
//   - start to window shown: from starting the program to the X server
//     mapping its top-level window, seen from outside as another client, and
//     the CPU time the program took until then (which load disturbs less);
//   - resident memory a second after that;
//   - CPU over --seconds of measuring with peak hold against qm5sim
//     (measure_bench --sim) while the anchor runs beside it, and the anchor
//     exchanging with a qm5sim of its own (--serial), what the exchanges
//     cost at the least;
//   - CPU and resident memory measuring with the trend window open on an
//     hour of readings (measure_bench --trend --open --hour) beside the same
//     run with the window closed (the trend kept) and without a trend.
//
//   xvfb-run -a env QT_QPA_PLATFORM=xcb build/bench/window_bench [--runs N] [--seconds N]
//
// The programs are taken from the build tree this binary sits in; each run
// gets a configuration and runtime directory of its own.
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

fs::path Build() {
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path();
}

// Starts `args` with stdout into `out` (or inherited when -1), with the
// private directories of this bench in its environment.
pid_t Start(const std::vector<std::string>& args, int out = -1) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits up to `limit` for `pid` to end, then kills it; its exit code, or -1.
int Reap(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// CPU time of all the threads of `pid` so far, in ms (the scheduler's
// account, in nanoseconds; a thread that ended is left out).
double CpuMs(pid_t pid) {
    double ns = 0;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream stat(task.path() / "schedstat");
        double onCpu = 0;
        if (stat >> onCpu)
            ns += onCpu;
    }
    return ns / 1e6;
}

long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

class XServer {
public:
    XServer() : c_(xcb_connect(nullptr, nullptr)) {
        if (xcb_connection_has_error(c_))
            return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
        pid_ = Atom("_NET_WM_PID");
        protocols_ = Atom("WM_PROTOCOLS");
        delete_ = Atom("WM_DELETE_WINDOW");
        xcb_flush(c_);
    }
    ~XServer() { xcb_disconnect(c_); }
    bool Ok() const { return !xcb_connection_has_error(c_); }

    // The first top-level window of `pid` mapped before `deadline`, or 0.
    xcb_window_t WaitForWindowOf(pid_t pid, Clock::time_point deadline) {
        while (Clock::now() < deadline) {
            pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            poll(&p, 1, int(std::clamp<long long>(left, 0, 1000)));
            while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
                xcb_window_t found = 0;
                if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                    auto* map = reinterpret_cast<xcb_map_notify_event_t*>(e);
                    if (!map->override_redirect && PidOf(map->window) == pid)
                        found = map->window;
                }
                std::free(e);
                if (found)
                    return found;
            }
            if (xcb_connection_has_error(c_))
                return 0;
        }
        return 0;
    }

    // Asks the window to close, as a window manager's close button does.
    void Close(xcb_window_t window) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = protocols_;
        message.data.data32[0] = delete_;
        message.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
        xcb_flush(c_);
    }

private:
    xcb_atom_t Atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : 0;
        std::free(reply);
        return atom;
    }
    pid_t PidOf(xcb_window_t window) {
        auto* reply =
            xcb_get_property_reply(c_, xcb_get_property(c_, 0, window, pid_, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        pid_t pid = 0;
        if (reply && xcb_get_property_value_length(reply) == 4)
            pid = pid_t(*static_cast<uint32_t*>(xcb_get_property_value(reply)));
        std::free(reply);
        return pid;
    }

    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
    xcb_atom_t pid_ = 0, protocols_ = 0, delete_ = 0;
};

struct StartFigures {
    double ShownMs = -1;
    double CpuMs = 0; // until shown
    long ResidentKiB = 0;
};

StartFigures TimeStart(XServer& x, const std::string& program) {
    StartFigures s;
    const auto begin = Clock::now();
    const pid_t pid = Start({program});
    if (pid < 0)
        return s;
    const xcb_window_t window = x.WaitForWindowOf(pid, begin + std::chrono::seconds(30));
    if (window) {
        s.ShownMs = Ms(Clock::now() - begin);
        s.CpuMs = CpuMs(pid);
        std::this_thread::sleep_for(std::chrono::seconds(1)); // settled
        s.ResidentKiB = ResidentKiB(pid);
        x.Close(window);
    }
    if (Reap(pid, std::chrono::seconds(10)) != 0)
        std::fprintf(stderr, "window_bench: %s did not end cleanly on closing its window\n", program.c_str());
    return s;
}

// Runs `args` to its end and returns the share of a core from its
// "cpu (whole program): ... = X % of one core" line, or -1.
struct Running {
    pid_t Pid = -1;
    int Out = -1;
};

Running StartCapturing(const std::vector<std::string>& args) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return {};
    Running r{Start(args, pipeFds[1]), pipeFds[0]};
    close(pipeFds[1]);
    return r;
}

// What a measure_bench run printed, once it has ended; empty when it failed.
std::string Output(Running r, int seconds) {
    if (r.Pid < 0) {
        if (r.Out >= 0)
            close(r.Out);
        std::fprintf(stderr, "window_bench: a CPU run did not start\n");
        return {};
    }
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(r.Out, buffer, sizeof buffer)) > 0 && text.size() < 1 << 20;)
        text.append(buffer, size_t(n));
    close(r.Out);
    const int code = Reap(r.Pid, std::chrono::seconds(seconds + 60));
    if (code != 0 || text.find("cpu (whole program): ") == std::string::npos) {
        std::fprintf(stderr, "window_bench: a CPU run failed (exit %d):\n%s", code, text.c_str());
        return {};
    }
    return text;
}

// The number after `after` that follows `label` in `text`; -1 without it.
double FigureOf(const std::string& text, const char* label, const char* after) {
    const auto at = text.find(label);
    const auto figure = at == std::string::npos ? at : text.find(after, at);
    return figure == std::string::npos ? -1 : std::atof(text.c_str() + figure + std::strlen(after));
}

double CpuShare(Running r, int seconds) {
    const std::string text = Output(r, seconds);
    return text.empty() ? -1 : FigureOf(text, "cpu (whole program): ", "= ");
}

double Median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Range {
    double Low = 1e300, High = -1e300;
    void Add(double v) {
        Low = std::min(Low, v);
        High = std::max(High, v);
    }
};

} // namespace

int main(int argc, char** argv) {
    int runs = 3, seconds = 60;
    bool startOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--runs") && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = std::max(5, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--start-only"))
            startOnly = true;
        else {
            std::fprintf(stderr, "usage: %s [--runs N] [--seconds N] [--start-only]\n", argv[0]);
            return 2;
        }
    }
    XServer x;
    if (!x.Ok()) {
        std::fprintf(stderr, "window_bench: no X server (run it under xvfb-run -a)\n");
        return 2;
    }
    char dirTemplate[] = "/tmp/qm5-window-bench-XXXXXX";
    if (!mkdtemp(dirTemplate))
        return 1;
    const fs::path dir = dirTemplate;
    fs::create_directories(dir / "config");
    fs::create_directories(dir / "runtime");
    fs::permissions(dir / "runtime", fs::perms::owner_all);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);

    const fs::path build = Build();
    const std::string demo = build / "qm5-demo", anchor = build / "bench/anchor",
                      measure = build / "bench/measure_bench", sim = build / "qm5sim";
    bool ok = true;
    Range shown, shownCpu, resident, cpu, cpuSerial;
    std::vector<double> oursShown, bareShown, oursStartCpu, bareStartCpu;
    // A simulator of its own for the anchor's exchanges, on COM4 of this
    // bench's port map (measure_bench starts its own on COM3).
    pid_t simPid = -1;
    const std::string simPort = dir / "config/qm5-demo/ports/com4";
    if (!startOnly) {
        simPid = Start({sim, "--com", "4", "--quiet"});
        for (int i = 0; i < 100 && !fs::exists(simPort); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!fs::exists(simPort))
            std::fprintf(stderr, "window_bench: no simulator for the anchor's exchanges\n");
    }
    std::printf("QM5 Demo on xcb beside a bare Qt 6 window (the anchor), %d runs\n", runs);
    for (int run = 1; run <= runs; ++run) {
        // The order alternates, so that neither always starts with a cold cache.
        StartFigures ours, bare;
        if (run % 2) {
            bare = TimeStart(x, anchor);
            ours = TimeStart(x, demo);
        } else {
            ours = TimeStart(x, demo);
            bare = TimeStart(x, anchor);
        }
        if (ours.ShownMs < 0 || bare.ShownMs < 0 || !ours.ResidentKiB || !bare.ResidentKiB) {
            std::fprintf(stderr, "window_bench: a window did not show within 30 s\n");
            ok = false;
            break;
        }
        oursShown.push_back(ours.ShownMs);
        bareShown.push_back(bare.ShownMs);
        oursStartCpu.push_back(ours.CpuMs);
        bareStartCpu.push_back(bare.CpuMs);
        shown.Add(ours.ShownMs / bare.ShownMs);
        shownCpu.Add(ours.CpuMs / bare.CpuMs);
        resident.Add(double(ours.ResidentKiB) / double(bare.ResidentKiB));
        std::printf("  run %d: window shown after start %.0f ms, anchor %.0f ms (%.2f x); CPU until then %.0f ms, "
                    "anchor %.0f ms (%.2f x); resident %ld KiB, anchor %ld KiB (%.2f x)\n",
                    run, ours.ShownMs, bare.ShownMs, ours.ShownMs / bare.ShownMs, ours.CpuMs, bare.CpuMs,
                    ours.CpuMs / bare.CpuMs, ours.ResidentKiB, bare.ResidentKiB,
                    double(ours.ResidentKiB) / double(bare.ResidentKiB));
        std::fflush(stdout);
        if (startOnly)
            continue;
        const std::string span = std::to_string(seconds);
        Running demoRun = StartCapturing({measure, "--seconds", span, "--sim", sim});
        Running anchorRun = StartCapturing({anchor, "--seconds", span});
        Running serialRun;
        if (simPid > 0)
            serialRun = StartCapturing({anchor, "--seconds", span, "--serial", simPort});
        const double oursCpu = CpuShare(demoRun, seconds), bareCpu = CpuShare(anchorRun, seconds);
        const double serialCpu = simPid > 0 ? CpuShare(serialRun, seconds) : -1;
        if (oursCpu < 0 || bareCpu <= 0) {
            ok = false;
            break;
        }
        cpu.Add(oursCpu / bareCpu);
        std::printf("  run %d: CPU measuring with peak hold over %d s %.3f %% of a core, anchor beside it %.3f %% "
                    "(%.2f x)",
                    run, seconds, oursCpu, bareCpu, oursCpu / bareCpu);
        if (serialCpu > 0) {
            cpuSerial.Add(oursCpu / serialCpu);
            std::printf(", anchor with 3 plain exchanges a tick %.3f %% (%.2f x)", serialCpu, oursCpu / serialCpu);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    // The trend window open on an hour of readings beside the same program
    // with the window closed (the trend kept, as the program keeps it) and
    // without a trend, each with a simulator and port map of its own.
    Range trendCpu, trendMemory, trendCpuNone, trendMemoryNone;
    for (int run = 1; ok && !startOnly && run <= runs; ++run) {
        const std::string span = std::to_string(seconds);
        auto startIn = [&](const char* config, std::vector<std::string> args) {
            fs::create_directories(dir / config);
            setenv("XDG_CONFIG_HOME", (dir / config).c_str(), 1);
            Running r = StartCapturing(args);
            setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
            return r;
        };
        Running open = startIn("config-open", {measure, "--seconds", span, "--sim", sim, "--trend", "--open", "--hour"});
        Running closed = startIn("config-closed", {measure, "--seconds", span, "--sim", sim, "--trend", "--hour"});
        Running none = startIn("config-none", {measure, "--seconds", span, "--sim", sim});
        const std::string openText = Output(open, seconds), closedText = Output(closed, seconds),
                          noneText = Output(none, seconds);
        if (openText.empty() || closedText.empty() || noneText.empty()) {
            ok = false;
            break;
        }
        auto cpuOf = [](const std::string& t) { return FigureOf(t, "cpu (whole program): ", "= "); };
        auto kibOf = [](const std::string& t) { return FigureOf(t, "resident memory: ", "at start, "); };
        const double openCpu = cpuOf(openText), closedCpu = cpuOf(closedText), noneCpu = cpuOf(noneText);
        const double openKiB = kibOf(openText), closedKiB = kibOf(closedText), noneKiB = kibOf(noneText);
        trendCpu.Add(openCpu / closedCpu);
        trendMemory.Add((openKiB - closedKiB) / 1024);
        trendCpuNone.Add(openCpu / noneCpu);
        trendMemoryNone.Add((openKiB - noneKiB) / 1024);
        std::printf("  run %d: trend window open on an hour of readings: CPU %.3f %% of a core; beside it with the "
                    "window closed %.3f %% (%.2f x), without a trend %.3f %% (%.2f x); resident at the end %.0f KiB, "
                    "window closed %.0f KiB (%+.2f MiB), without a trend %.0f KiB (%+.2f MiB)\n",
                    run, openCpu, closedCpu, openCpu / closedCpu, noneCpu, openCpu / noneCpu, openKiB, closedKiB,
                    (openKiB - closedKiB) / 1024, noneKiB, (openKiB - noneKiB) / 1024);
        std::fflush(stdout);
    }

    if (ok) {
        if (!startOnly)
            std::printf("  trend window open on an hour: CPU %.2f-%.2f x the window closed (%.2f-%.2f x without a "
                        "trend); resident memory %+.2f to %+.2f MiB (%+.2f to %+.2f MiB)\n",
                        trendCpu.Low, trendCpu.High, trendCpuNone.Low, trendCpuNone.High, trendMemory.Low,
                        trendMemory.High, trendMemoryNone.Low, trendMemoryNone.High);
        std::printf("  window shown after start: %.2f-%.2f x the anchor (CPU until then %.2f-%.2f x); resident "
                    "memory: %.2f-%.2f x",
                    shown.Low, shown.High, shownCpu.Low, shownCpu.High, resident.Low, resident.High);
        if (!startOnly)
            std::printf("; CPU measuring: %.2f-%.2f x", cpu.Low, cpu.High);
        if (cpuSerial.High > 0)
            std::printf(" (%.2f-%.2f x the anchor with exchanges)", cpuSerial.Low, cpuSerial.High);
        std::printf("\n  medians: window shown after start %.0f ms, anchor %.0f ms (%.2f x); CPU until then %.0f ms, "
                    "anchor %.0f ms (%.2f x)\n",
                    Median(oursShown), Median(bareShown), Median(oursShown) / Median(bareShown), Median(oursStartCpu),
                    Median(bareStartCpu), Median(oursStartCpu) / Median(bareStartCpu));
    }
    if (simPid > 0) {
        kill(simPid, SIGTERM);
        Reap(simPid, std::chrono::seconds(10));
    }
    fs::remove_all(dir);
    return ok ? 0 : 1;
}
