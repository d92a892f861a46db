// The real qm5-demo.exe, driven from outside as a user would (WindowDriver.h).
// Under Wine the unit simulator is on COM3 (scripts/test-windows.sh).
#include <gtest/gtest.h>

#include "WindowDriver.h"
#include "record/RecordFormat.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>
#include <thread>

namespace {

using namespace drive;

class Program : public ::testing::Test {
protected:
    bool StatusBecomes(const std::string& expected) {
        return WaitFor([&] { return Text(Control(form, "EditStatus")) == expected; });
    }
    ProgramProcess program;
    HWND form = nullptr;
};

TEST_F(Program, ChecksMeasuresSetsTheFrequencyShiftsAndQuits) {
    ASSERT_TRUE(program.Start());
    form = MainWindow(program);
    ASSERT_TRUE(form) << "the window did not come up";
    EXPECT_EQ(Text(Control(form, "EditStatus")), "COM番号を選んで接続確認して下さい");
    EXPECT_EQ(Text(Control(form, "EditCom")), "---");
    EXPECT_EQ(Text(Control(form, "ComboCOM")), "COM3");

    Click(Control(form, "CheckBtn"));
    ASSERT_TRUE(StatusBecomes("QM5 ユニット接続確認できました : 1.00")) << Text(Control(form, "EditStatus"));
    EXPECT_EQ(Text(Control(form, "EditCom")), "COM3 /115.2k baud");

    Click(Control(form, "ButtonPeakHoldON"));
    ASSERT_TRUE(StatusBecomes("ピークホールド開始"));
    HWND start = Control(form, "ButtonStart");
    Click(start);
    ASSERT_TRUE(StatusBecomes("計測開始..."));
    EXPECT_EQ(Text(start), "計測停止");
    // Five readings a second: over three seconds the field changes about 15
    // times (the simulated value carries noise); a busy machine may drop a
    // few ticks, which are never made up.
    HWND value = Control(form, "EditMain");
    std::string last = Text(value);
    int changes = 0;
    const DWORD began = ::GetTickCount();
    while (::GetTickCount() - began < 3000) {
        ::Sleep(20);
        const std::string now = Text(value);
        if (now != last) {
            ++changes;
            last = now;
        }
    }
    EXPECT_GE(changes, 9);
    EXPECT_LE(changes, 17);
    EXPECT_EQ(last.size(), 7u) << last;
    EXPECT_NE(Text(Control(form, "EditMax")), "---");
    EXPECT_NE(Text(Control(form, "EditMin")), "---");
    Click(start);
    ASSERT_TRUE(StatusBecomes("計測停止..."));
    EXPECT_EQ(Text(start), "計測開始");

    Click(Control(form, "ButtonReadSetting"));
    ASSERT_TRUE(StatusBecomes("計測周波数読出し完了 ..."));
    HWND combo = Control(form, "ComboSPS");
    EXPECT_EQ(Text(combo), "100Hz");
    ::SendMessageW(combo, CB_SETCURSEL, 2, 0); // 20Hz
    Click(Control(form, "ButtonWriteSetting"));
    ASSERT_TRUE(StatusBecomes("計測周波数変更完了 ..."));
    ::SendMessageW(combo, CB_SETCURSEL, 0, 0);
    Click(Control(form, "ButtonReadSetting"));
    ASSERT_TRUE(StatusBecomes("計測周波数読出し完了 ..."));
    EXPECT_EQ(Text(combo), "20Hz");

    Click(Control(form, "ButtonShiftON"));
    ASSERT_TRUE(StatusBecomes("ゼロシフト設定"));
    Click(Control(form, "ButtonShiftOFF"));
    ASSERT_TRUE(StatusBecomes("ゼロシフト解除"));

    Click(Control(form, "QuitBtn"));
    EXPECT_EQ(program.Wait(10000), 0u);
}

TEST_F(Program, ASecondCopySaysSoBringsTheFirstBackAndEnds) {
    ASSERT_TRUE(program.Start());
    form = MainWindow(program);
    ASSERT_TRUE(form);
    ::ShowWindow(form, SW_MINIMIZE);
    ASSERT_TRUE(WaitFor([&] { return ::IsIconic(form) != FALSE; }));

    ProgramProcess second;
    ASSERT_TRUE(second.Start());
    HWND box = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (box = MessageBoxOf(second.Info.dwProcessId, "QM5_Demo")) != nullptr; }));
    EXPECT_EQ(BoxText(box), "QM5_Demoはすでに起動しています");
    DismissBox(box);
    EXPECT_EQ(second.Wait(10000), 1u);
    EXPECT_TRUE(WaitFor([&] { return !::IsIconic(form) && ::IsWindowVisible(form); }))
        << "the first copy's window is restored";
    EXPECT_TRUE(TopLevel(0, "QM5_Demo", true).empty()) << "no stray window shows";

    Click(Control(form, "QuitBtn"));
    EXPECT_EQ(program.Wait(10000), 0u);
}

// --trend opens the trend window beside the main one; closing it leaves
// the main window up, and Quit ends the program with both.
TEST_F(Program, TrendOpensTheTrendWindowThatClosesOnItsOwn) {
    ASSERT_TRUE(program.Start(ProgramPath(), L"--trend"));
    form = MainWindow(program);
    ASSERT_TRUE(form);
    std::vector<HWND> trend;
    ASSERT_TRUE(WaitFor([&] { return !(trend = TopLevel(program.Info.dwProcessId, "トレンド", true)).empty(); }, 60000));
    EXPECT_EQ(trend.size(), 1u);
    EXPECT_TRUE(::FindWindowW(nullptr, L"トレンド") != nullptr);
    ::PostMessageW(trend.front(), WM_CLOSE, 0, 0);
    EXPECT_TRUE(WaitFor([&] { return TopLevel(program.Info.dwProcessId, "トレンド", true).empty(); }));
    EXPECT_TRUE(::IsWindowVisible(form));

    Click(Control(form, "QuitBtn"));
    EXPECT_EQ(program.Wait(10000), 0u);
}

// A checksum of what a window shows on the screen now: the screen's pixels
// where the window is.
std::uint64_t PixelsOf(HWND wnd) {
    RECT at{};
    ::GetWindowRect(wnd, &at);
    const int width = at.right - at.left, height = at.bottom - at.top;
    BITMAPINFO info{};
    info.bmiHeader = {sizeof(info.bmiHeader), width, -height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    std::vector<std::uint32_t> pixels(std::size_t(std::max(0, width)) * std::size_t(std::max(0, height)));
    HDC screen = ::GetDC(nullptr);
    HDC memory = ::CreateCompatibleDC(screen);
    HBITMAP bitmap = ::CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ old = ::SelectObject(memory, bitmap);
    ::BitBlt(memory, 0, 0, width, height, screen, at.left, at.top, SRCCOPY);
    ::SelectObject(memory, old);
    ::GetDIBits(memory, bitmap, 0, UINT(height), pixels.data(), &info, DIB_RGB_COLORS);
    ::DeleteObject(bitmap);
    ::DeleteDC(memory);
    ::ReleaseDC(nullptr, screen);
    std::uint64_t sum = 1469598103934665603ull;
    for (std::uint32_t p : pixels)
        sum = (sum ^ (p & 0xFFFFFF)) * 1099511628211ull;
    return sum;
}

// While measuring, Ctrl+T (real keys) opens the trend window, which paints
// the readings as they come; closing it leaves measuring running; Ctrl+T
// again brings the same window forward, and so does the item of the main
// window's system menu.
TEST_F(Program, CtrlTAndTheSystemMenuOpenTheTrendWhichPaintsTheReadings) {
    ASSERT_TRUE(program.Start());
    form = MainWindow(program);
    ASSERT_TRUE(form);
    Click(Control(form, "CheckBtn"));
    ASSERT_TRUE(StatusBecomes("QM5 ユニット接続確認できました : 1.00")) << Text(Control(form, "EditStatus"));
    Click(Control(form, "ButtonPeakHoldON"));
    ASSERT_TRUE(StatusBecomes("ピークホールド開始"));
    Click(Control(form, "ButtonStart"));
    ASSERT_TRUE(StatusBecomes("計測開始..."));

    const DWORD pid = program.Info.dwProcessId;
    auto pressCtrlT = [&] {
        ::SetForegroundWindow(form);
        return WaitFor([&] { return ::GetForegroundWindow() == form; }) && StartXdotool("key ctrl+t");
    };
    ASSERT_TRUE(pressCtrlT());
    std::vector<HWND> trend;
    ASSERT_TRUE(WaitFor([&] { return !(trend = TopLevel(pid, "トレンド", true)).empty(); }, 30000));
    ASSERT_EQ(trend.size(), 1u);
    const HWND window = trend.front();
    const HWND box = ::GetWindow(window, GW_CHILD);
    ASSERT_TRUE(box);

    ASSERT_TRUE(WaitFor([&] { return Text(box).rfind("最新 ", 0) == 0; }))
        << "a screen reader reads the latest value: " << Text(box);
    // The line moves with the readings: the window's pixels change from one
    // repaint to the next, and again (past a first paint's).
    for (int repaint = 0; repaint < 2; ++repaint) {
        const std::uint64_t before = PixelsOf(box);
        EXPECT_TRUE(WaitFor([&] { return PixelsOf(box) != before; })) << repaint;
    }

    // Closed, measuring goes on.
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return !::IsWindowVisible(window); }));
    const std::string value = Text(Control(form, "EditMain"));
    EXPECT_TRUE(WaitFor([&] { return Text(Control(form, "EditMain")) != value; })) << "still measuring";

    // Ctrl+T again: the same window, in front.
    ASSERT_TRUE(pressCtrlT());
    EXPECT_TRUE(WaitFor([&] { return ::IsWindowVisible(window) && ::GetForegroundWindow() == window; }));
    EXPECT_EQ(TopLevel(pid, "トレンド", true).size(), 1u);

    // The system menu, as a user opens it from the keyboard (Alt+Space),
    // and its item by the item's mnemonic.
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return !::IsWindowVisible(window); }));
    ::SetForegroundWindow(form);
    ASSERT_TRUE(WaitFor([&] { return ::GetForegroundWindow() == form; }));
    ASSERT_TRUE(StartXdotool("key alt+space"));
    ASSERT_TRUE(WaitFor([&] { return ::FindWindowW(L"#32768", nullptr) != nullptr; })) << "the system menu opens";
    ASSERT_TRUE(StartXdotool("key t"));
    EXPECT_TRUE(WaitFor([&] { return ::IsWindowVisible(window); }));
    EXPECT_EQ(TopLevel(pid, "トレンド", true).size(), 1u);

    Click(Control(form, "ButtonStart"));
    ASSERT_TRUE(StatusBecomes("計測停止..."));
    Click(Control(form, "QuitBtn"));
    EXPECT_EQ(program.Wait(10000), 0u);
    EXPECT_TRUE(TopLevel(pid, "トレンド", true).empty());
}

// A first copy that holds the marker and has its application window up,
// then hangs: its window's thread takes no more messages until released.
class HungFirstCopy {
public:
    HungFirstCopy() {
        FThread = std::thread([this] {
            HWND wnd = ::CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", L"QM5_Demo", WS_POPUP, 0, 0, 0, 0, nullptr,
                                         nullptr, nullptr, nullptr);
            ::SetEvent(FReady);
            ::WaitForSingleObject(FRelease, INFINITE);
            ::DestroyWindow(wnd);
        });
        ::WaitForSingleObject(FReady, 10000);
    }
    ~HungFirstCopy() {
        ::SetEvent(FRelease);
        FThread.join();
        for (HANDLE handle : {FMarker, FReady, FRelease})
            ::CloseHandle(handle);
    }

private:
    HANDLE FMarker = ::CreateMutexW(nullptr, TRUE, L"QM5_Demo");
    HANDLE FReady = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE FRelease = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread FThread;
};

TEST_F(Program, ASecondCopyEndsInTimeWhenTheFirstOneHangs) {
    HungFirstCopy first;
    ProgramProcess second; // ended before the first copy is released
    ASSERT_TRUE(second.Start());
    HWND box = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (box = MessageBoxOf(second.Info.dwProcessId, "QM5_Demo")) != nullptr; }))
        << "the second copy finds the hung one without waiting on it";
    DismissBox(box);
    EXPECT_EQ(second.Wait(10000), 1u) << "the second copy does not wait for the hung one to come forward";
}

TEST_F(Program, TenStartedTogetherLeaveOne) {
    std::vector<ProgramProcess> copies(10);
    for (ProgramProcess& copy : copies)
        ASSERT_TRUE(copy.Start());
    // Those that lose say so once the winner's window is up; answer them.
    std::vector<DWORD> codes(copies.size(), STILL_ACTIVE);
    auto ended = [&] {
        int running = 0;
        for (std::size_t i = 0; i < copies.size(); ++i) {
            if (codes[i] == STILL_ACTIVE)
                codes[i] = copies[i].Wait(0);
            if (codes[i] == STILL_ACTIVE) {
                ++running;
                if (HWND box = MessageBoxOf(copies[i].Info.dwProcessId, "QM5_Demo"))
                    DismissBox(box);
            }
        }
        return running == 1;
    };
    ASSERT_TRUE(WaitFor(ended, 30000));
    int ones = 0;
    ProgramProcess* winner = nullptr;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        if (codes[i] == 1)
            ++ones;
        if (codes[i] == STILL_ACTIVE)
            winner = &copies[i];
    }
    EXPECT_EQ(ones, 9);
    ASSERT_TRUE(winner);
    form = MainWindow(*winner);
    ASSERT_TRUE(form);
    Click(Control(form, "QuitBtn"));
    EXPECT_EQ(winner->Wait(10000), 0u);
}

// The record of a run, asked for as a shortcut's target passes it: quoted, a
// path with spaces and Japanese characters. Each action is an event line in
// order; every reading the test saw in the window is a tick line, in the
// order seen, and the last ticks hold what the window shows at the stop.
class ProgramLog : public Program {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        folder = std::wstring(temp) + L"qm5 記録 テスト";
        ::CreateDirectoryW(folder.c_str(), nullptr);
        path = folder + L"\\計測 run.csv";
        ::DeleteFileW(path.c_str());
    }
    void TearDown() override {
        ::DeleteFileW(path.c_str());
        ::RemoveDirectoryW(folder.c_str());
    }
    std::vector<std::vector<std::string>> Lines() const {
        std::vector<std::vector<std::string>> lines;
        if (std::FILE* file = ::_wfopen(path.c_str(), L"rb")) {
            char buffer[4096];
            std::string text;
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
                text.append(buffer, n);
            std::fclose(file);
            for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
                lines.push_back(SplitCsvLine(text.substr(at, end - at)).value_or(std::vector<std::string>{}));
        }
        return lines;
    }
    std::wstring folder, path;
};

TEST_F(ProgramLog, RecordsTheActionsInOrderAndTheReadingsTheWindowShowed) {
    ASSERT_TRUE(program.Start(ProgramPath(), L"--log \"" + path + L"\""));
    form = MainWindow(program);
    ASSERT_TRUE(form) << "the window did not come up";
    Click(Control(form, "CheckBtn"));
    ASSERT_TRUE(StatusBecomes("QM5 ユニット接続確認できました : 1.00"));
    ::SendMessageW(Control(form, "ComboSPS"), CB_SETCURSEL, 3, 0); // 50Hz
    Click(Control(form, "ButtonWriteSetting"));
    ASSERT_TRUE(StatusBecomes("計測周波数変更完了 ..."));
    HWND start = Control(form, "ButtonStart");
    Click(start);
    ASSERT_TRUE(StatusBecomes("計測開始..."));
    Click(Control(form, "ButtonPeakHoldON"));
    ASSERT_TRUE(StatusBecomes("ピークホールド開始"));
    // What the window shows, as often as the test gets to look, until it
    // has seen five readings.
    HWND value = Control(form, "EditMain");
    std::vector<std::string> seen;
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::string now = Text(value);
            if (now != "---" && (seen.empty() || seen.back() != now))
                seen.push_back(now);
            return seen.size() >= 5;
        },
        60000));
    Click(start);
    ASSERT_TRUE(StatusBecomes("計測停止..."));
    const std::string shown[] = {Text(value), Text(Control(form, "EditMax")), Text(Control(form, "EditMin"))};
    Click(Control(form, "QuitBtn"));
    ASSERT_EQ(program.Wait(10000), 0u);

    const auto lines = Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], (std::vector<std::string>{"time", "seconds", "value", "max", "min", "status"}));
    std::vector<std::string> events, ticks;
    const std::vector<std::string>*lastTick = nullptr, *lastPeaks = nullptr;
    int afterStop = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i].size(), 6u) << i;
        if (lines[i][5] == "event") {
            events.push_back(lines[i][2]);
            continue;
        }
        EXPECT_EQ(lines[i][5], "ok") << i;
        ASSERT_GE(events.size(), 3u) << i;
        // A stop clicked while a tick waits for the unit runs inside that
        // tick, which then ends (with or without reading the peaks): its
        // line comes last, with the peaks the window shows.
        afterStop += events.back() == "measuring stopped";
        if (ticks.empty() || ticks.back() != lines[i][2])
            ticks.push_back(lines[i][2]);
        lastTick = &lines[i];
        if (!lines[i][3].empty())
            lastPeaks = &lines[i];
    }
    EXPECT_LE(afterStop, 1);
    EXPECT_EQ(events, (std::vector<std::string>{"connection checked: 1.00", "frequency set: 50Hz", "measuring started",
                                                "peak hold start", "measuring stopped"}));
    ASSERT_TRUE(lastTick && lastPeaks);
    EXPECT_EQ((*lastTick)[2], shown[0]);
    EXPECT_EQ((std::vector<std::string>{(*lastPeaks)[3], (*lastPeaks)[4]}),
              (std::vector<std::string>{shown[1], shown[2]}));
    // Every reading seen is in the record, in the order it was seen.
    std::size_t found = 0;
    for (const std::string& tick : ticks)
        if (found < seen.size() && tick == seen[found])
            ++found;
    EXPECT_EQ(found, seen.size()) << "seen " << seen.size() << ", recorded " << ticks.size();
}

// A record that cannot be made: a box says which file and why, and the
// program ends with 2 without a window. A device is no record either.
TEST_F(ProgramLog, AnUnwritableRecordIsABoxAndExitCodeTwo) {
    const std::wstring missing = folder + L"\\無い フォルダ\\run.csv";
    for (const std::wstring& record : {missing, std::wstring(L"NUL")}) {
        SCOPED_TRACE(ToUtf8(record));
        ProgramProcess copy;
        ASSERT_TRUE(copy.Start(ProgramPath(), L"--log \"" + record + L"\""));
        HWND box = nullptr;
        ASSERT_TRUE(WaitFor([&] { return (box = MessageBoxOf(copy.Info.dwProcessId, "QM5 Demo")) != nullptr; }, 60000));
        EXPECT_EQ(BoxText(box).rfind("記録ファイルが作成できません:" + ToUtf8(record), 0), 0u) << BoxText(box);
        if (record == L"NUL")
            EXPECT_NE(BoxText(box).find("not a file on a disk"), std::string::npos) << BoxText(box);
        EXPECT_TRUE(TopLevel(copy.Info.dwProcessId, "QM5 Demo", true).size() == 1) << "the box only, no window";
        DismissBox(box);
        EXPECT_EQ(copy.Wait(10000), 2u);
    }
}

} // namespace
