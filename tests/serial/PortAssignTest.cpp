// COM numbers for USB serial adapters, on a fake /dev/serial/by-id folder and
// a private port map.
#include "platform/PortAssign.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using platform::AssignAdapterPorts;
using platform::DescribePort;
using platform::ListPorts;

namespace {

// Each test works in its own temporary tree: by-id links point at files in dev, and the map folder
// is handed to AssignAdapterPorts by path. The map is left unmade on purpose, because the first
// test checks when it appears.
class PortAssign : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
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
        // The temporary stream closes at the end of the statement, leaving a one-byte regular
        // file. That is enough for the by-id link to resolve.
        std::ofstream(root + "/dev/" + node).put('x');
        // create_symlink throws when the name is taken, so an old link goes first. Removing a link
        // that isn't there is no error.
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
    // Reads the link's own text without following it, so an entry whose adapter is gone still
    // gives its target. A missing entry gives an empty string instead of an exception.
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
    // The com3 entry now dangles, yet it still counts as taken.
    EXPECT_EQ(AssignAdapterPorts(byId, map), Numbers{});
    EXPECT_EQ(Target(3), first) << "a gone adapter keeps its number";
    // The new adapter gets the kernel name ttyUSB0 that the first one had. Entries hold the by-id
    // path, so com3 does not lead to it and it needs a number of its own.
    std::string third = Plug("usb-CH340-if00-port0", "ttyUSB0");
    EXPECT_EQ(AssignAdapterPorts(byId, map), Numbers{5}) << "a new one does not take the gone one's number";
    // The by-id path is the same as before, so com3 reaches the adapter again although its node is
    // now ttyUSB2.
    Plug("usb-FTDI_FT232R_A1-if00-port0", "ttyUSB2");
    EXPECT_EQ(AssignAdapterPorts(byId, map), Numbers{});
    EXPECT_EQ(Target(3), first);
    EXPECT_EQ(Target(5), third);
}

TEST_F(PortAssign, UsersOwnLinksStayAndCount) {
    Link(3, "/dev/ttyS7");
    std::string mine = Plug("usb-FTDI_mine-if00-port0", "ttyUSB0");
    // This target differs as text from the adapter's by-id path, so the adapter is found to be
    // reachable only if both are followed to the same device.
    Link(4, root + "/dev/ttyUSB0"); // the user's link to the adapter's kernel name
    std::string other = Plug("usb-FTDI_other-if00-port0", "ttyUSB1");
    Link(6, other);
    EXPECT_EQ(AssignAdapterPorts(byId, map), Numbers{}) << "both adapters are reachable already";
    EXPECT_EQ(Target(3), "/dev/ttyS7");
    EXPECT_EQ(Target(4), root + "/dev/ttyUSB0");

    // With 3, 4 and 6 taken, the gap at 5 is filled before 7 is used.
    Plug("usb-FTDI_third-if00-port0", "ttyUSB2");
    EXPECT_EQ(AssignAdapterPorts(byId, map), Numbers{5}) << "the lowest number without an entry";
    (void)mine;
}

TEST_F(PortAssign, NoNumberWithoutRoomOrWithoutADevice) {
    // Fills com3 to com20, from ttyS13 up to ttyS30, which leaves no number to hand out.
    for (unsigned com = 3; com <= 20; ++com)
        Link(com, "/dev/ttyS" + std::to_string(com + 10));
    Plug("usb-FTDI_late-if00-port0", "ttyUSB0");
    EXPECT_EQ(AssignAdapterPorts(byId, map), Numbers{}) << "a full map gives no number";
    EXPECT_FALSE(fs::exists(map + "/com21"));

    // Emptying the map makes room again, so the next empty result can come only from the dangling
    // link.
    fs::remove_all(map);
    fs::create_symlink(root + "/dev/gone", byId + "/usb-dangling-if00-port0");
    Unplug("usb-FTDI_late-if00-port0", "ttyUSB0");
    EXPECT_EQ(AssignAdapterPorts(byId, map), Numbers{}) << "a by-id link that dangles";

    Plug("usb-FTDI_late-if00-port0", "ttyUSB0");
    // The parent of this map path is a regular file, so creating the folder fails. The call
    // answers with an empty list and does not throw.
    EXPECT_EQ(AssignAdapterPorts(byId, root + "/dev/ttyUSB0/ports"), Numbers{}) << "a map that cannot be made";
    EXPECT_EQ(AssignAdapterPorts(root + "/no-such-folder", map), Numbers{});
}

TEST_F(PortAssign, ListAndTooltipsSayWhatEachNumberReaches) {
    std::string adapter = Plug("usb-FTDI_FT232R_A1-if00-port0", "ttyUSB0");
    Link(3, "/dev/null"); // a character device anyone may open
    Link(4, adapter);
    Link(5, root + "/dev/gone");

    auto rows = ListPorts(map);
    // Row n - 1 describes COM n, so rows[2] is COM3. The size is asserted because the lines below
    // index up to 19.
    ASSERT_EQ(rows.size(), 20u);
    EXPECT_EQ(rows[2].Device, "/dev/null");
    EXPECT_TRUE(rows[2].Present && rows[2].Openable);
    EXPECT_EQ(rows[2].Reason, "");
    EXPECT_EQ(rows[4].Device, root + "/dev/gone");
    EXPECT_FALSE(rows[4].Present || rows[4].Openable);
    EXPECT_EQ(rows[4].Reason, "not plugged in");
    // COM20 has no link here and falls back to the on-board port, numbered one lower.
    EXPECT_EQ(rows[19].Device, "/dev/ttyS19");

    std::string table = platform::PortTableText(rows);
    EXPECT_NE(table.find("COM3   /dev/null"), std::string::npos) << table;
    EXPECT_NE(table.find("not plugged in"), std::string::npos) << table;

    EXPECT_EQ(DescribePort(3, map), "/dev/null");
    EXPECT_EQ(DescribePort(4, map), adapter) << "outside /dev/serial/by-id the whole path";
    EXPECT_EQ(DescribePort(5, map), root + "/dev/gone: nothing connected");
}
