// The real qm5-demo.exe with COM7 led by the user's port map
// (%APPDATA%\qm5-demo\ports\com7) to ser2net on the loopback address in
// front of the unit simulator (scripts/test-windows.sh): the connection
// check, measuring with peak hold and the frequency, read and set; then the
// server stops while measuring (the script stops it when the test creates
// the signal file), which ends measuring with the program's own status.
#include <gtest/gtest.h>

#include "WindowDriver.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace drive;
namespace fs = std::filesystem;

std::wstring Variable(const wchar_t* name) {
    wchar_t value[MAX_PATH];
    const DWORD size = ::GetEnvironmentVariableW(name, value, MAX_PATH);
    return size > 0 && size < MAX_PATH ? std::wstring(value, size) : std::wstring();
}

// COM7's file in the map, there for one test; reached by its "\\?\" path,
// as the plain one is the serial port COM7 to Windows.
struct MappedCom7 {
    fs::path Entry;
    explicit MappedCom7(const std::string& line) {
        const fs::path folder = fs::path(Variable(L"APPDATA")) / L"qm5-demo" / L"ports";
        fs::create_directories(folder);
        Entry = L"\\\\?\\" + (folder / L"com7").wstring();
        std::ofstream(Entry, std::ios::binary) << line << "\r\n";
    }
    ~MappedCom7() { ::DeleteFileW(Entry.c_str()); }
};

class PortMapProgram : public ::testing::Test {
protected:
    bool StatusBecomes(const std::string& expected, DWORD timeoutMs = 10000) {
        return WaitFor([&] { return Text(Control(form, "EditStatus")) == expected; }, timeoutMs);
    }
    // Waits for the value field to show a reading other than `before`.
    bool NewReading(const std::string& before) {
        return WaitFor([&] {
            const std::string now = Text(Control(form, "EditMain"));
            return now != before && now != "---" && !now.empty();
        });
    }
    ProgramProcess program;
    HWND form = nullptr;
};

TEST_F(PortMapProgram, Com7LeadsToTheUnitBehindSer2netUntilTheServerStops) {
    const std::string address = ToUtf8(Variable(L"QM5_RFC2217_ADDRESS"));
    const std::wstring signal = Variable(L"QM5_SERVER_STOP_SIGNAL");
    if (address.empty() || signal.empty())
        GTEST_SKIP() << "run by scripts/test-windows.sh, which serves the simulator with ser2net and stops it on cue";
    MappedCom7 map(address);

    ASSERT_TRUE(program.Start());
    form = MainWindow(program);
    ASSERT_TRUE(form) << "the window did not come up";
    HWND ports = Control(form, "ComboCOM");
    ::SendMessageW(ports, CB_SETCURSEL, 6, 0);
    ASSERT_EQ(Text(ports), "COM7");
    Click(Control(form, "CheckBtn"));
    ASSERT_TRUE(StatusBecomes("QM5 ユニット接続確認できました : 1.00")) << Text(Control(form, "EditStatus"));
    EXPECT_EQ(Text(Control(form, "EditCom")), "COM7 /115.2k baud");

    Click(Control(form, "ButtonReadSetting"));
    ASSERT_TRUE(StatusBecomes("計測周波数読出し完了 ..."));
    HWND frequency = Control(form, "ComboSPS");
    const LRESULT was = ::SendMessageW(frequency, CB_GETCURSEL, 0, 0);
    ::SendMessageW(frequency, CB_SETCURSEL, 2, 0); // 20Hz
    Click(Control(form, "ButtonWriteSetting"));
    ASSERT_TRUE(StatusBecomes("計測周波数変更完了 ..."));
    ::SendMessageW(frequency, CB_SETCURSEL, 0, 0);
    Click(Control(form, "ButtonReadSetting"));
    ASSERT_TRUE(StatusBecomes("計測周波数読出し完了 ..."));
    EXPECT_EQ(Text(frequency), "20Hz");
    // The simulator serves the later tests as it was.
    ::SendMessageW(frequency, CB_SETCURSEL, was, 0);
    Click(Control(form, "ButtonWriteSetting"));
    ASSERT_TRUE(StatusBecomes("計測周波数変更完了 ..."));

    Click(Control(form, "ButtonPeakHoldON"));
    ASSERT_TRUE(StatusBecomes("ピークホールド開始"));
    HWND start = Control(form, "ButtonStart");
    Click(start);
    ASSERT_TRUE(StatusBecomes("計測開始..."));
    const std::string first = Text(Control(form, "EditMain"));
    ASSERT_TRUE(NewReading(first)) << Text(Control(form, "EditStatus"));
    ASSERT_TRUE(NewReading(Text(Control(form, "EditMain")))) << "measuring goes on";
    EXPECT_NE(Text(Control(form, "EditMax")), "---");
    EXPECT_NE(Text(Control(form, "EditMin")), "---");

    // The tick that meets the closed connection may be reading the value or
    // a held peak: each has its own status.
    std::ofstream(fs::path(signal)) << "stop the server\n";
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::string status = Text(Control(form, "EditStatus"));
            return status == "QM5 データ取得エラーです" || status == "ピーク最大値取得エラーです" ||
                   status == "ピーク最小値取得エラーです";
        },
        20000))
        << Text(Control(form, "EditStatus"));
    EXPECT_FALSE(::IsWindowEnabled(start)) << "measuring ended";
    EXPECT_TRUE(::IsWindowEnabled(Control(form, "CheckBtn"))) << "a new check may follow";
    Click(Control(form, "QuitBtn"));
    EXPECT_EQ(program.Wait(10000), 0u);
}

} // namespace
