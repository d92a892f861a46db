// COM numbers for USB serial adapters, on a fake /dev/serial/by-id folder and
// a private port map: programs started together, and links that go with the
// process that placed them.
#include "ports/PortAssignLinux.h"
#include "ports/PortMapLinux.h"
#include "serial/posix/SerialPortPosix.h"

#include "FakeRfc2217.h"
#include "serial/SerialDrv.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace fs = std::filesystem;
using platform::AssignAdapterPorts;
using platform::DescribePort;
using platform::ListPorts;

namespace {

class PortAssign : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qm5-assign-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        root = pattern;
        byId = root + "/by-id";
        map = root + "/config/qm5-demo/ports"; // made when the first adapter comes
        fs::create_directories(byId);
        fs::create_directories(root + "/dev");
    }
    void TearDown() override { fs::remove_all(root); }

    // An adapter appears: its device node and its by-id link.
    std::string Plug(const std::string& name, const std::string& node) {
        std::ofstream(root + "/dev/" + node).put('x');
        fs::remove(byId + "/" + name);
        fs::create_symlink(root + "/dev/" + node, byId + "/" + name);
        return byId + "/" + name;
    }
    void Unplug(const std::string& name, const std::string& node) {
        fs::remove(byId + "/" + name);
        fs::remove(root + "/dev/" + node);
    }
    void Link(unsigned com, const std::string& target) {
        fs::create_directories(map);
        fs::create_symlink(target, map + "/com" + std::to_string(com));
    }
    std::string Target(unsigned com) {
        std::error_code error;
        return fs::read_symlink(map + "/com" + std::to_string(com), error).string();
    }

    std::string root, byId, map;
};

using Numbers = std::vector<unsigned>;

} // namespace

TEST_F(PortAssign, AdaptersGetNumbersFromCom3AndKeepThem) {
    EXPECT_EQ(AssignAdapterPorts(byId, map), Numbers{}) << "no adapter, nothing to do";
    EXPECT_FALSE(fs::exists(map)) << "and no folder made for nothing";

    std::string first = Plug("usb-FTDI_FT232R_A1-if00-port0", "ttyUSB0");
    EXPECT_EQ(AssignAdapterPorts(byId, map), Numbers{3});
    EXPECT_EQ(Target(3), first);

    std::string second = Plug("usb-Prolific_PL2303-if00-port0", "ttyUSB1");
    EXPECT_EQ(AssignAdapterPorts(byId, map), Numbers{4});
    EXPECT_EQ(Target(4), second);

    // Pulled out and plugged back in, now under another kernel name.
    Unplug("usb-FTDI_FT232R_A1-if00-port0", "ttyUSB0");
    EXPECT_EQ(AssignAdapterPorts(byId, map), Numbers{});
    EXPECT_EQ(Target(3), first) << "a gone adapter keeps its number";
    std::string third = Plug("usb-CH340-if00-port0", "ttyUSB0");
    EXPECT_EQ(AssignAdapterPorts(byId, map), Numbers{5}) << "a new one does not take the gone one's number";
    Plug("usb-FTDI_FT232R_A1-if00-port0", "ttyUSB2");
    EXPECT_EQ(AssignAdapterPorts(byId, map), Numbers{});
    EXPECT_EQ(Target(3), first);
    EXPECT_EQ(Target(5), third);
}

TEST_F(PortAssign, UsersOwnLinksStayAndCount) {
    Link(3, "/dev/ttyS7");
    std::string mine = Plug("usb-FTDI_mine-if00-port0", "ttyUSB0");
    Link(4, root + "/dev/ttyUSB0"); // the user's link to the adapter's kernel name
    std::string other = Plug("usb-FTDI_other-if00-port0", "ttyUSB1");
    Link(6, other);
    EXPECT_EQ(AssignAdapterPorts(byId, map), Numbers{}) << "both adapters are reachable already";
    EXPECT_EQ(Target(3), "/dev/ttyS7");
    EXPECT_EQ(Target(4), root + "/dev/ttyUSB0");

    Plug("usb-FTDI_third-if00-port0", "ttyUSB2");
    EXPECT_EQ(AssignAdapterPorts(byId, map), Numbers{5}) << "the lowest number without an entry";
    (void)mine;
}

TEST_F(PortAssign, NoNumberWithoutRoomOrWithoutADevice) {
    for (unsigned com = 3; com <= 20; ++com)
        Link(com, "/dev/ttyS" + std::to_string(com + 10));
    Plug("usb-FTDI_late-if00-port0", "ttyUSB0");
    EXPECT_EQ(AssignAdapterPorts(byId, map), Numbers{}) << "a full map gives no number";
    EXPECT_FALSE(fs::exists(map + "/com21"));

    fs::remove_all(map);
    fs::create_symlink(root + "/dev/gone", byId + "/usb-dangling-if00-port0");
    Unplug("usb-FTDI_late-if00-port0", "ttyUSB0");
    EXPECT_EQ(AssignAdapterPorts(byId, map), Numbers{}) << "a by-id link that dangles";

    Plug("usb-FTDI_late-if00-port0", "ttyUSB0");
    EXPECT_EQ(AssignAdapterPorts(byId, root + "/dev/ttyUSB0/ports"), Numbers{}) << "a map that cannot be made";
    EXPECT_EQ(AssignAdapterPorts(root + "/no-such-folder", map), Numbers{});
}

TEST_F(PortAssign, ListAndTooltipsSayWhatEachNumberReaches) {
    std::string adapter = Plug("usb-FTDI_FT232R_A1-if00-port0", "ttyUSB0");
    Link(3, "/dev/null"); // a character device anyone may open
    Link(4, adapter);
    Link(5, root + "/dev/gone");

    auto rows = ListPorts(map);
    ASSERT_EQ(rows.size(), 20u);
    EXPECT_EQ(rows[2].Device, "/dev/null");
    EXPECT_TRUE(rows[2].Present && rows[2].Openable);
    EXPECT_EQ(rows[2].Reason, "");
    EXPECT_EQ(rows[4].Device, root + "/dev/gone");
    EXPECT_FALSE(rows[4].Present || rows[4].Openable);
    EXPECT_EQ(rows[4].Reason, "not plugged in");
    EXPECT_EQ(rows[19].Device, "/dev/ttyS19");

    std::string table = platform::PortTableText(rows);
    EXPECT_NE(table.find("COM3   /dev/null"), std::string::npos) << table;
    EXPECT_NE(table.find("not plugged in"), std::string::npos) << table;

    EXPECT_EQ(DescribePort(3, map), "/dev/null");
    EXPECT_EQ(DescribePort(4, map), adapter) << "outside /dev/serial/by-id the whole path";
    EXPECT_EQ(DescribePort(5, map), root + "/dev/gone: nothing connected");
}

// A link whose text is a network address makes that COM number a port
// served over the network: listed and described by its address, left as it
// is, and opened through the network port by the driver.
TEST_F(PortAssign, ALinkToANetworkAddressIsANetworkPort) {
    rig::ServerScript script;
    script.Replies["V?"] = "1.00\r";
    rig::FakeRfc2217Server server(script);
    Link(7, server.Address());
    Plug("usb-FTDI_FT232R_A1-if00-port0", "ttyUSB0");
    EXPECT_EQ(AssignAdapterPorts(byId, map), Numbers{3});
    EXPECT_EQ(Target(7), server.Address());

    const auto rows = ListPorts(map);
    EXPECT_EQ(rows[6].Device, server.Address());
    EXPECT_TRUE(rows[6].Present && rows[6].Openable);
    EXPECT_EQ(DescribePort(7, map), server.Address());

    const char* config = std::getenv("XDG_CONFIG_HOME");
    const std::string savedConfig = config ? config : "";
    ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    EXPECT_EQ(platform::ResolvePortName(platform::TPortName::OfCom(7)), server.Address());
    {
        TSerialPortDriver driver(nullptr);
        driver.SetPort(TPortNumber(7));
        driver.SetBaudRate(br115200);
        EXPECT_TRUE(driver.Connect());
        EXPECT_TRUE(driver.SendZString("V?\r"));
        char reply[6] = {};
        EXPECT_EQ(driver.ReadData_inTime(reply, 5, 5000), 5u);
        EXPECT_STREQ(reply, "1.00\r");
    }
    if (config)
        ::setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

// The links name adapters by their serial numbers: nobody else's business.
TEST_F(PortAssign, TheMapFolderIsTheUsersAlone) {
    Plug("usb-FTDI_FT232R_A1-if00-port0", "ttyUSB0");
    ASSERT_EQ(AssignAdapterPorts(byId, map), Numbers{3});
    for (const std::string& made : {root + "/config", root + "/config/qm5-demo", map})
        EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;

    // A folder an earlier version made for everyone to read is closed to them.
    fs::permissions(map, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
    EXPECT_EQ(AssignAdapterPorts(byId, map), Numbers{});
    EXPECT_EQ(fs::status(map).permissions() & fs::perms::all, fs::perms::owner_all);
}

// A COM name must never lead to a terminal that a simulator's pseudo-terminal
// number went to after the simulator was killed. Links of processes that
// still run, and the user's own links to pseudo-terminals, work as before.
TEST_F(PortAssign, AHeldLinkGoesWithTheProcessThatHeldIt) {
    // The terminal: a pseudo-terminal whose settings and input are watched.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string terminal = ::ptsname(master);
    // Someone's terminal has a size, as a terminal emulator or ssh gives it.
    winsize size{};
    size.ws_row = 24, size.ws_col = 80;
    ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &size), 0);
    int watch = ::open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(watch, 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(watch, &before), 0);

    // Processes that link COM7 and COM8 to it as the simulator does; the
    // first is killed, the second runs on. The user links COM9 to it.
    struct Holder {
        pid_t Pid;
        int Gate;
    };
    auto hold = [&](unsigned com) {
        const std::string entry = map + "/com" + std::to_string(com);
        int ready[2], gate[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(gate), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(gate[1]);
            platform::THeldLink held;
            std::string error;
            bool placed = false;
            {
                platform::TPortMapLock lock(map);
                placed =
                    lock.Held() && held.Hold(entry, terminal, error) && ::symlink(terminal.c_str(), entry.c_str()) == 0;
            }
            char byte = placed ? '1' : '0';
            (void)!::write(ready[1], &byte, 1);
            while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(gate[0]);
        char byte = 0;
        EXPECT_EQ(::read(ready[0], &byte, 1), 1);
        EXPECT_EQ(byte, '1') << "COM" << com << " held";
        ::close(ready[0]);
        return Holder{pid, gate[1]};
    };
    fs::create_directories(map);
    Holder killed = hold(7), running = hold(8);
    Link(9, terminal);
    ::kill(killed.Pid, SIGKILL);
    ASSERT_EQ(::waitpid(killed.Pid, nullptr, 0), killed.Pid);
    ::close(killed.Gate);

    // A connection check on COM7 looks at the map, then opens the name.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const std::string savedConfig = config ? config : "";
    ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    platform::AssignAdapterPorts();
    platform::TPosixSerialIo io;
    platform::TOpenError error;
    io.Open("\\\\.\\COM7", error); // closed at once when it opens
    EXPECT_EQ(platform::ResolvePortName(platform::TPortName::OfCom(7)), "/dev/ttyS6")
        << "the killed holder's link is gone";
    EXPECT_EQ(Target(7), "");
    EXPECT_EQ(Target(8), terminal) << "a running holder's link stays";
    EXPECT_EQ(platform::ResolvePortName(platform::TPortName::OfCom(8)), map + "/com8");

    // The user's own link opens the terminal as before.
    auto port = io.Open("\\\\.\\COM9", error);
    ASSERT_TRUE(port) << platform::OpenFailureText(error);
    EXPECT_TRUE(port->Program({}));
    port.reset();
    if (config)
        ::setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(Target(9), terminal);
    termios after{};
    ASSERT_EQ(::tcgetattr(watch, &after), 0);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "the terminal keeps its settings";

    ::close(running.Gate);
    ASSERT_EQ(::waitpid(running.Pid, nullptr, 0), running.Pid);
    ::close(watch);
    ::close(master);
}

// Programs started together (the window and qm5ctl, two windows' connection
// checks) each look at the map and link what no entry reaches: one adapter
// must still end up with one number, and the next adapter with the next.
TEST_F(PortAssign, ProgramsStartedTogetherGiveEachAdapterOneNumber) {
    const std::vector<std::string> adapters = {Plug("usb-FTDI_A-if00-port0", "ttyUSB0"),
                                               Plug("usb-FTDI_B-if00-port0", "ttyUSB1"),
                                               Plug("usb-FTDI_C-if00-port0", "ttyUSB2")};
    constexpr int kPrograms = 3;
    for (int round = 0; round < 200; ++round) {
        fs::remove_all(root + "/config");
        // Each waits for the end of the pipe, so they all start at once.
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        std::vector<pid_t> programs;
        for (int i = 0; i < kPrograms; ++i) {
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(gate[1]);
                char byte;
                while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
                }
                AssignAdapterPorts(byId, map);
                ::_exit(0);
            }
            programs.push_back(pid);
        }
        ::close(gate[0]);
        ::close(gate[1]);
        for (pid_t pid : programs) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }

        std::map<std::string, std::vector<unsigned>> numbers;
        for (unsigned com = 1; com <= 20; ++com)
            if (std::string target = Target(com); !target.empty())
                numbers[target].push_back(com);
        std::map<std::string, std::vector<unsigned>> once = {
            {adapters[0], {3}}, {adapters[1], {4}}, {adapters[2], {5}}};
        ASSERT_EQ(numbers, once) << "round " << round;
    }
}
