// The poll timer on Win32 with the system's timer calls replaced: a system
// that refuses a high-resolution timer, or a period to one, or any waitable
// timer, still gets its ticks every 200 ms; a restart drops a tick of the
// old period; a tick due while the handler runs is dropped, never nested.
// The replaced timers are events that the test signals, so nothing here
// waits on the system's clock.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "FakeTimersWin32.h"
#include "platform/vcl/ExtCtrls.h"
#include "platform/vcl/Messages.h"
#include "platform/vcl/TimerSystemWin32.h"
#include "platform/vcl/Win32Handles.h"

namespace {

// A system with timers that the test expires, and the refusals of a case.
using FakeSystem = rig::FakeTimers;

// Runs the message loop until `done` holds; false after 10 s, which only a
// fault takes.
bool RunUntil(const std::function<bool()>& done) {
    const DWORD start = ::GetTickCount();
    while (!done()) {
        if (::GetTickCount() - start > 10000)
            return false;
        vcl::WaitForSignalOrMessages(vcl::NO_WAITABLE, 20);
    }
    return true;
}

class Timer : public ::testing::Test {
protected:
    void SetUp() override {
        rig::UseFakeTimers(&system);
        timer = std::make_unique<vcl::TTimer>(nullptr);
        timer->OnTimer = [this](vcl::TObject*) {
            ++ticks;
            if (onTick)
                onTick();
        };
    }
    void TearDown() override {
        timer.reset(); // closes every timer it made
        rig::UseFakeTimers(nullptr);
    }
    // The timer expires, as the system would after a period.
    void Expire() const { ::SetEvent(system.Armed); }
    // A tick of the timer waits in the queue, not yet dispatched.
    bool TickQueued() const {
        MSG msg;
        return ::PeekMessageW(&msg, timer->Handle()->Window(), 0, 0, PM_NOREMOVE | PM_QS_POSTMESSAGE) != FALSE;
    }
    // Sleeps until the system's wait thread has queued a tick; dispatches
    // nothing. False after 10 s, which only a fault takes.
    bool TickArrives() const {
        const DWORD start = ::GetTickCount();
        while (!TickQueued()) {
            const DWORD spent = ::GetTickCount() - start;
            if (spent > 10000)
                return false;
            ::MsgWaitForMultipleObjectsEx(0, nullptr, 10000 - spent, QS_POSTMESSAGE, 0);
        }
        return true;
    }
    void StartAt200() {
        timer->Enabled = false;
        timer->Interval = 200;
        timer->Enabled = true;
    }

    FakeSystem system;
    std::unique_ptr<vcl::TTimer> timer;
    int ticks = 0;
    std::function<void()> onTick;
};

TEST_F(Timer, TicksEvery200msWhateverTheSystemRefuses) {
    struct Case {
        const char* Refused;
        bool FakeSystem::*Refusal;
        vcl::TTimerPath Path;
    } cases[] = {
        {"nothing", nullptr, vcl::tpHighResolution},
        {"a high-resolution timer", &FakeSystem::RefuseHighResolution, vcl::tpRaisedClock},
        {"a period to a high-resolution timer", &FakeSystem::RefuseHighResolutionPeriod, vcl::tpRaisedClock},
        {"every waitable timer", &FakeSystem::RefuseWaitable, vcl::tpWindowTimer},
        {"every period", &FakeSystem::RefusePeriod, vcl::tpWindowTimer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("refused: ") + c.Refused);
        TearDown();
        system = FakeSystem{};
        if (c.Refusal)
            system.*c.Refusal = true;
        SetUp();
        for (int start = 0; start < 2; ++start) { // a refused kind is not asked again
            StartAt200();
            ASSERT_EQ(timer->Handle()->Path(), c.Path);
            // On every path: the waits of a tick (the input watch's 10 ms
            // steps, the output waits) count in system ticks as well.
            EXPECT_EQ(system.Raised, 1) << "the system tick raised to 1 ms while the timer runs";
            if (c.Path == vcl::tpWindowTimer) {
                EXPECT_EQ(system.WindowTimerMs, 200u);
            } else {
                EXPECT_EQ(system.Due, -2000000) << "the first tick one period after the start";
                EXPECT_EQ(system.Period, 200);
                EXPECT_EQ(system.HighResolution[system.Armed], c.Path == vcl::tpHighResolution);
                Expire();
            }
            const int before = ticks;
            EXPECT_TRUE(RunUntil([&] { return ticks > before; })) << "no tick";
            EXPECT_LE(system.HighResolutionMade, 1);
            timer->Enabled = false;
            EXPECT_EQ(timer->Handle()->Path(), vcl::tpStopped);
            EXPECT_EQ(system.Raised, 0) << "the system tick back to normal while stopped";
            EXPECT_EQ(system.WindowTimerMs, 0u);
        }
    }
}

TEST_F(Timer, ARestartDropsATickOfTheOldPeriod) {
    StartAt200();
    Expire();
    ASSERT_TRUE(RunUntil([&] { return ticks == 1; }));
    Expire();
    ASSERT_TRUE(TickArrives());
    timer->Enabled = true; // a fresh period
    vcl::ProcessMessages();
    EXPECT_EQ(ticks, 1);
    Expire();
    EXPECT_TRUE(RunUntil([&] { return ticks == 2; })) << "the new period ticks";
}

TEST_F(Timer, ATickDueWhileTheHandlerRunsIsDroppedNeverNested) {
    int depth = 0, deepest = 0;
    onTick = [&] {
        deepest = std::max(deepest, ++depth);
        if (ticks == 1) {
            // The next expiry while this handler waits and processes messages.
            Expire();
            EXPECT_TRUE(TickArrives());
            vcl::ProcessMessages();
            EXPECT_FALSE(TickQueued());
        }
        --depth;
    };
    StartAt200();
    Expire();
    ASSERT_TRUE(RunUntil([&] { return ticks >= 1 && depth == 0; }));
    vcl::ProcessMessages();
    EXPECT_EQ(ticks, 1) << "the tick due during the handler is not made up";
    EXPECT_EQ(deepest, 1);
    Expire();
    EXPECT_TRUE(RunUntil([&] { return ticks == 2; }));
}

TEST_F(Timer, MayBeDeletedByItsOwnHandler) {
    onTick = [&] { timer.reset(); };
    StartAt200();
    Expire();
    ASSERT_TRUE(RunUntil([&] { return ticks == 1; }));
    EXPECT_FALSE(timer);
    EXPECT_EQ(system.Raised, 0);
}

// A tick that an open menu's loop dispatches waits for the unit as an
// exchange does; a key typed meanwhile is the menu's. Had the wait taken it,
// the menu (or a dragged window) would not let go.
TEST_F(Timer, AWaitInATickLeavesTheKeysToAnOpenMenu) {
    HWND owner = ::CreateWindowExW(0, L"STATIC", L"QM5 timer test", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300, 200,
                                   nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    ASSERT_TRUE(owner);
    ::SetForegroundWindow(owner);
    HMENU menu = ::CreatePopupMenu();
    ::AppendMenuW(menu, MF_STRING, 1, L"item");
    bool inMenu = false;
    onTick = [&] {
        GUITHREADINFO info{};
        info.cbSize = sizeof(info);
        inMenu = ::GetGUIThreadInfo(::GetCurrentThreadId(), &info) && (info.flags & GUI_INMENUMODE);
        INPUT keys[2]{};
        keys[0].type = keys[1].type = INPUT_KEYBOARD;
        keys[0].ki.wVk = keys[1].ki.wVk = VK_ESCAPE;
        keys[1].ki.dwFlags = KEYEVENTF_KEYUP;
        ::SendInput(2, keys, sizeof(INPUT));
        const DWORD start = ::GetTickCount();
        while (::GetTickCount() - start < 100)
            vcl::WaitForSignalOrMessages(vcl::NO_WAITABLE, 100 - (::GetTickCount() - start));
    };
    // Closes the menu if the key went astray, so that a fault fails the test
    // instead of hanging it.
    static bool rescued;
    rescued = false;
    ::SetTimer(owner, 1, 5000, [](HWND, UINT, UINT_PTR, DWORD) {
        rescued = true;
        ::EndMenu();
    });
    StartAt200();
    Expire();
    ASSERT_TRUE(TickArrives());
    ::TrackPopupMenu(menu, TPM_RETURNCMD, 10, 10, 0, owner, nullptr);
    ::KillTimer(owner, 1);
    EXPECT_EQ(ticks, 1);
    EXPECT_TRUE(inMenu);
    EXPECT_FALSE(rescued) << "the menu did not get the Escape typed during the tick";
    ::DestroyMenu(menu);
    ::DestroyWindow(owner);
}

// A key and a click that arrive while a tick waits for the unit stay queued
// until the tick has ended; a message posted meanwhile still runs in it.
// Had the wait taken a title-bar press, a right-click on the caption or Alt,
// the system's move or menu loop would run inside the tick, and every later
// tick would be dropped until the drag ended or the menu closed.
TEST_F(Timer, InputThatArrivesWhileATickWaitsReachesTheWindowAfterTheTick) {
    struct Seen {
        bool inTick = false;
        std::vector<std::pair<UINT, bool>> messages; // and whether a tick ran
    };
    static Seen* seen;
    Seen log;
    seen = &log;
    const wchar_t* windowClass = L"QM5InputAfterTick";
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = [](HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) -> LRESULT {
        if (seen && (msg == WM_KEYDOWN || msg == WM_LBUTTONDOWN || msg == WM_APP))
            seen->messages.emplace_back(msg, seen->inTick);
        return ::DefWindowProcW(wnd, msg, wParam, lParam);
    };
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = windowClass;
    ::RegisterClassExW(&wc);
    HWND window = ::CreateWindowExW(WS_EX_TOPMOST, windowClass, L"QM5 input test", WS_POPUP | WS_VISIBLE, 50, 50, 200,
                                    100, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    ASSERT_TRUE(window);
    ::SetForegroundWindow(window);
    ::SetFocus(window);
    onTick = [&] {
        log.inTick = true;
        ::SetCursorPos(100, 100); // on the window
        INPUT input[4]{};
        input[0].type = input[1].type = INPUT_KEYBOARD;
        input[0].ki.wVk = input[1].ki.wVk = 'A';
        input[1].ki.dwFlags = KEYEVENTF_KEYUP;
        input[2].type = input[3].type = INPUT_MOUSE;
        input[2].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
        input[3].mi.dwFlags = MOUSEEVENTF_LEFTUP;
        ::SendInput(4, input, sizeof(INPUT));
        ::PostMessageW(window, WM_APP, 0, 0);
        // As long as a slow reply: the input is long in the queue.
        const DWORD start = ::GetTickCount();
        while (::GetTickCount() - start < 100)
            vcl::WaitForSignalOrMessages(vcl::NO_WAITABLE, 100 - (::GetTickCount() - start));
        log.inTick = false;
    };
    StartAt200();
    Expire();
    ASSERT_TRUE(RunUntil([&] { return ticks == 1 && !log.inTick && log.messages.size() >= 3; }))
        << log.messages.size() << " of the posted message, the key and the click arrived";
    seen = nullptr;
    ::DestroyWindow(window);
    ASSERT_EQ(log.messages.size(), 3u);
    EXPECT_EQ(log.messages[0], std::make_pair(UINT(WM_APP), true)) << "the posted message runs in the tick";
    for (std::size_t i = 1; i < log.messages.size(); ++i)
        EXPECT_FALSE(log.messages[i].second)
            << "input message " << std::hex << log.messages[i].first << " was taken by a wait in the tick";
}

// The system's own timer, as the program gets it.
TEST(SystemTimer, Ticks) {
    vcl::TTimer timer(nullptr);
    int ticks = 0;
    timer.OnTimer = [&](vcl::TObject*) { ++ticks; };
    timer.Interval = 20;
    EXPECT_NE(timer.Handle()->Path(), vcl::tpStopped);
    EXPECT_TRUE(RunUntil([&] { return ticks >= 3; }));
}

} // namespace
