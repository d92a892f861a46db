// The built simulator as a child process: the port map link (and the one a
// killed simulator leaves), the protocol on the linked pseudo-terminal opened
// the way QM5 Demo opens it, reopening, idling, signals, and a serial device
// that goes away.
#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "ports/PortAssignLinux.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/capability.h>
#include <optional>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct TempDir : rig::TempDir {
    TempDir() : rig::TempDir("qm5sim-test") {}
};

// The simulator with XDG_CONFIG_HOME in a folder of its own; its standard
// error goes to a file.
class Sim {
public:
    Sim(const fs::path& config, std::vector<std::string> args)
        : log_(config.parent_path() / "sim.log"), process_(QM5SIM_PATH, std::move(args), config, std::nullopt, log_) {}
    pid_t Pid() const { return process_.Pid(); }
    // The exit status once it ended, within `limit`; -1 if it is still running.
    int WaitExit(std::chrono::milliseconds limit) { return process_.Wait(limit); }
    // Until its log holds `text`; false after `limit`.
    bool WaitForLog(const std::string& text, std::chrono::milliseconds limit = 10s) const {
        auto end = Clock::now() + limit;
        while (Log().find(text) == std::string::npos) {
            if (Clock::now() > end)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    std::string Log() const { return rig::ReadWholeFile(log_); }
    // CPU time used so far, in clock ticks.
    long CpuTicks() const {
        std::ifstream in("/proc/" + std::to_string(Pid()) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14)
                utime = std::stol(field);
            if (i == 15)
                stime = std::stol(field);
        }
        return utime + stime;
    }

private:
    fs::path log_;
    rig::ChildProcess process_;
};

bool WaitForLink(const fs::path& link, std::chrono::milliseconds limit = 5s) {
    auto end = Clock::now() + limit;
    std::error_code error;
    while (!fs::is_symlink(link, error) || !fs::exists(link, error)) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Opens a port the way QM5 Demo's driver does: non-blocking, flock, exclusive
// mode, raw line. Returns -1 with errno set on failure.
int OpenPort(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    ::ioctl(fd, TIOCEXCL);
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ::cfsetspeed(&t, B115200);
    ::tcsetattr(fd, TCSANOW, &t);
    ::tcflush(fd, TCIOFLUSH);
    return fd;
}

// Closes it as the driver does, clearing the exclusive mode first; or as a
// crashed program would, leaving it set.
void ClosePort(int fd, bool clearExclusive = true) {
    if (clearExclusive)
        ::ioctl(fd, TIOCNXCL);
    ::close(fd);
}

// Up to `want` bytes that arrive within `limit`.
std::string ReadFor(int fd, std::size_t want, std::chrono::milliseconds limit) {
    std::string got;
    auto end = Clock::now() + limit;
    while (got.size() < want) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left)) <= 0)
            continue;
        char buffer[64];
        ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, want - got.size()));
        if (n <= 0)
            break;
        got.append(buffer, std::size_t(n));
    }
    return got;
}

// Purge, send the command line, read n characters and the line end.
std::string Exchange(int fd, const std::string& command, std::size_t n, std::chrono::milliseconds limit = 2s) {
    ::tcflush(fd, TCIFLUSH);
    std::string line = command + "\r";
    if (::write(fd, line.data(), line.size()) != ssize_t(line.size()))
        return "(write failed)";
    return ReadFor(fd, n + 1, limit);
}

double Number(const std::string& reply) {
    return std::stod(reply.substr(0, 7));
}

bool IsValue(const std::string& reply) {
    return std::regex_match(reply, std::regex(R"([+-]\d\d\.\d\d\d\r)"));
}

// Runs without CAP_SYS_ADMIN in effect, as a user does: root would open a
// port that another descriptor left in exclusive mode, and hide a leak of it.
class WithoutSysAdmin {
public:
    WithoutSysAdmin() {
        if (::syscall(SYS_capget, &header_, saved_) != 0)
            return;
        __user_cap_data_struct reduced[2];
        std::memcpy(reduced, saved_, sizeof reduced);
        reduced[0].effective &= ~(1u << CAP_SYS_ADMIN);
        dropped_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutSysAdmin() {
        if (dropped_)
            ::syscall(SYS_capset, &header_, saved_);
    }

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
};

class SimProcess : public ::testing::Test {
protected:
    TempDir temp;
    fs::path config = temp.Path / "config"; // not there yet: the simulator makes it
    fs::path ports = config / "qm5-demo" / "ports";
    fs::path link = ports / "com7";
};

TEST_F(SimProcess, AnswersTheCommandSetOnTheLinkedPortAndRemovesTheLinkOnSigterm) {
    Sim sim(config, {"--com", "7", "--version-text", "ABCD", "--verbose"});
    ASSERT_TRUE(WaitForLink(link)) << sim.Log();
    for (const fs::path& dir : {config, config / "qm5-demo", ports})
        EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;

    int fd = OpenPort(link);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(Exchange(fd, "?", 2), "OK\r");
    EXPECT_EQ(Exchange(fd, "U?", 3), "QM5\r");
    EXPECT_EQ(Exchange(fd, "V?", 4), "ABCD\r");
    EXPECT_EQ(Exchange(fd, "F?", 2), "F5\r");
    EXPECT_EQ(Exchange(fd, "F5", 2), "OK\r");
    EXPECT_EQ(Exchange(fd, "F9", 2), "OK\r");
    EXPECT_EQ(Exchange(fd, "F?", 2), "F9\r");
    EXPECT_EQ(Exchange(fd, "Fa", 2), "NG\r");
    EXPECT_EQ(Exchange(fd, "F?", 2), "F9\r");
    const std::string m = Exchange(fd, "M", 7);
    EXPECT_TRUE(IsValue(m)) << m;

    // Prompt: well within the program's 50 ms, at least once in twenty tries
    // (on a busy machine most tries may wait for a core).
    auto best = Clock::duration::max();
    for (int i = 0; i < 20 && best >= 50ms; ++i) {
        auto sent = Clock::now();
        ASSERT_EQ(Exchange(fd, "?", 2), "OK\r");
        best = std::min(best, Clock::now() - sent);
    }
    EXPECT_LT(best, 50ms);

    // Peak hold follows the values and keeps them when stopped.
    ASSERT_EQ(Exchange(fd, "PS", 2), "OK\r");
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(50ms);
        std::string value = Exchange(fd, "M", 7), max = Exchange(fd, "PP", 7), min = Exchange(fd, "PM", 7);
        ASSERT_TRUE(IsValue(value) && IsValue(max) && IsValue(min)) << value << max << min;
        EXPECT_LE(Number(value), Number(max));
        EXPECT_GE(Number(value), Number(min));
    }
    ASSERT_EQ(Exchange(fd, "PH", 2), "OK\r");
    const std::string max = Exchange(fd, "PP", 7), min = Exchange(fd, "PM", 7);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Exchange(fd, "PP", 7), max);
    EXPECT_EQ(Exchange(fd, "PM", 7), min);
    ASSERT_EQ(Exchange(fd, "PR", 2), "OK\r");

    // Zero shift: values near zero, then back near the unshifted level.
    ASSERT_EQ(Exchange(fd, "ZS", 2), "OK\r");
    EXPECT_LT(std::abs(Number(Exchange(fd, "M", 7))), 1.0);
    ASSERT_EQ(Exchange(fd, "ZR", 2), "OK\r");
    EXPECT_GT(Number(Exchange(fd, "M", 7)), 5.0);

    // Silence on what is no command; a line split across writes, with a LF.
    EXPECT_EQ(Exchange(fd, "XY", 2, 150ms), "");
    ASSERT_EQ(::write(fd, "P", 1), 1);
    std::this_thread::sleep_for(30ms);
    ASSERT_EQ(::write(fd, "S\n\r", 3), 3);
    EXPECT_EQ(ReadFor(fd, 3, 2s), "OK\r");
    ClosePort(fd);

    ::kill(sim.Pid(), SIGTERM);
    EXPECT_EQ(sim.WaitExit(5s), 0) << sim.Log();
    std::error_code error;
    EXPECT_FALSE(fs::is_symlink(link, error)) << "the link outlived the simulator";
    const std::string log = sim.Log();
    EXPECT_NE(log.find(R"("V?\r" -> "ABCD\r")"), std::string::npos) << log;
}

TEST_F(SimProcess, KeepsAnsweringWhenThePortIsClosedAndReopenedAndIdlesMeanwhile) {
    Sim sim(config, {"--com", "7", "--quiet"});
    ASSERT_TRUE(WaitForLink(link)) << sim.Log();
    WithoutSysAdmin asAUser;
    for (int round = 0; round < 10; ++round) {
        int fd = OpenPort(link);
        ASSERT_GE(fd, 0) << "round " << round << ": " << std::strerror(errno);
        EXPECT_EQ(Exchange(fd, "?", 2), "OK\r") << "round " << round;
        EXPECT_TRUE(IsValue(Exchange(fd, "M", 7))) << "round " << round;
        ClosePort(fd);
    }

    // A program that dies with the port open leaves the exclusive mode set;
    // the simulator clears it once the port is closed.
    int fd = OpenPort(link);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ClosePort(fd, /*clearExclusive=*/false);
    auto end = Clock::now() + 10s;
    while ((fd = OpenPort(link)) < 0 && errno == EBUSY && Clock::now() < end)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(Exchange(fd, "?", 2), "OK\r");
    ClosePort(fd);

    // Nobody has the port open: the simulator sleeps.
    long before = sim.CpuTicks();
    std::this_thread::sleep_for(1s);
    EXPECT_LE(sim.CpuTicks() - before, 5) << "clock ticks of CPU in one idle second";

    fd = OpenPort(link);
    ASSERT_GE(fd, 0) << std::strerror(errno) << "\n" << sim.Log();
    EXPECT_EQ(Exchange(fd, "?", 2), "OK\r");
    ClosePort(fd);
}

TEST_F(SimProcess, ReplacesAStaleLinkRefusesALiveOneWithoutForce) {
    fs::create_directories(ports);
    fs::create_symlink(temp.Path / "gone", link);
    {
        Sim sim(config, {"--com", "7"});
        ASSERT_TRUE(WaitForLink(link)) << sim.Log();
        // It says so once the link is in place.
        EXPECT_TRUE(sim.WaitForLog("stale")) << sim.Log();
        ::kill(sim.Pid(), SIGINT);
        EXPECT_EQ(sim.WaitExit(5s), 0) << sim.Log();
    }
    fs::create_symlink("/dev/null", link);
    {
        Sim sim(config, {"--com", "7"});
        EXPECT_EQ(sim.WaitExit(5s), 1) << sim.Log();
        EXPECT_NE(sim.Log().find("--force"), std::string::npos) << sim.Log();
        EXPECT_EQ(fs::read_symlink(link), "/dev/null");
    }
    {
        Sim sim(config, {"--com", "7", "--force"});
        auto end = Clock::now() + 5s;
        while (fs::read_symlink(link) == "/dev/null" && Clock::now() < end)
            std::this_thread::sleep_for(5ms);
        ASSERT_NE(fs::read_symlink(link), "/dev/null") << sim.Log();
        // Someone points the link elsewhere: it is not the simulator's to remove.
        fs::create_symlink("/dev/zero", ports / "other");
        fs::rename(ports / "other", link);
        ::kill(sim.Pid(), SIGHUP);
        EXPECT_EQ(sim.WaitExit(5s), 0) << sim.Log();
        EXPECT_EQ(fs::read_symlink(link), "/dev/zero");
    }
}

// A killed simulator cannot remove its link, and the kernel gives its
// pseudo-terminal's number to the next terminal: the next look at the map
// (a program's connection check, another simulator) removes the link.
// Another running simulator's link and the user's own stay.
TEST_F(SimProcess, ALinkLeftByAKilledSimulatorGoesAtTheNextLookAtTheMap) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string mine = ::ptsname(master);
    const fs::path own = ports / "com9", other = ports / "com8";

    Sim running(config, {"--com", "8"});
    ASSERT_TRUE(WaitForLink(other)) << running.Log();
    const fs::path runningTarget = fs::read_symlink(other);
    fs::create_symlink(mine, own);
    {
        Sim killed(config, {"--com", "7"});
        ASSERT_TRUE(WaitForLink(link)) << killed.Log();
        ::kill(killed.Pid(), SIGKILL);
        ASSERT_EQ(killed.WaitExit(5s), 128 + SIGKILL);
    }
    EXPECT_TRUE(fs::is_symlink(link)) << "nothing removes it until someone looks";
    const fs::path noAdapters = temp.Path / "by-id";
    platform::AssignAdapterPorts(noAdapters.string(), ports.string());
    std::error_code error;
    EXPECT_FALSE(fs::is_symlink(link, error)) << "the next look at the map removes it";
    EXPECT_EQ(fs::read_symlink(other), runningTarget) << "a running simulator's link stays";
    EXPECT_EQ(fs::read_symlink(own), mine) << "the user's own link stays";

    // A second simulator refused the running one's number leaves its mark
    // be; the next one on the number, once that is killed, says what it removed.
    {
        Sim refused(config, {"--com", "8"});
        EXPECT_EQ(refused.WaitExit(5s), 1) << refused.Log();
    }
    ::kill(running.Pid(), SIGKILL);
    ASSERT_EQ(running.WaitExit(5s), 128 + SIGKILL);
    Sim next(config, {"--com", "8"});
    EXPECT_TRUE(next.WaitForLog("left behind by a simulator that has ended")) << next.Log();
    EXPECT_NE(next.Log().find(other.string()), std::string::npos) << next.Log();
    ASSERT_TRUE(WaitForLink(other)) << next.Log();
    ::kill(next.Pid(), SIGTERM);
    EXPECT_EQ(next.WaitExit(5s), 0) << next.Log();
    EXPECT_FALSE(fs::is_symlink(other, error));
    EXPECT_EQ(fs::read_symlink(own), mine);
    ::close(master);
}

TEST_F(SimProcess, ServesADeviceAndStopsWhenItGoesAway) {
    // The "device" is the slave of a pseudo-terminal; the test is the cable.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string device = ::ptsname(master);
    termios t{};
    ::tcgetattr(master, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(master, TCSANOW, &t);

    Sim sim(config, {"--device", device, "--baud", "38400"});
    std::string reply;
    for (auto end = Clock::now() + 5s; reply.empty() && Clock::now() < end;)
        reply = Exchange(master, "?", 2, 100ms); // until the simulator has the device open
    EXPECT_EQ(reply, "OK\r") << sim.Log();
    EXPECT_EQ(Exchange(master, "U?", 3), "QM5\r");
    EXPECT_FALSE(fs::exists(link)) << "--device makes no link";

    ::close(master);
    EXPECT_EQ(sim.WaitExit(5s), 1) << sim.Log();
    EXPECT_NE(sim.Log().find(device), std::string::npos) << sim.Log();
}

} // namespace
