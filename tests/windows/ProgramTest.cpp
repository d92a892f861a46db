// The real qm5-demo.exe, driven from outside as a user would (WindowDriver.h).
// Under Wine the unit simulator is on COM3 (scripts/test-windows.sh).
#include <gtest/gtest.h>

#include "WindowDriver.h"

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

} // namespace
