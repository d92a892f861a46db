// qm5ctl's self-test on Windows runs the window's own poll timer: with the
// system's timer calls replaced so that the system refuses one kind of timer
// after the other, its "timer" line names the way the ticks take, during the
// run and outside it, and the system tick is given back afterwards. The
// replaced timers expire as soon as they are set, so nothing here waits on
// the system's clock.
#include <gtest/gtest.h>

#include "platform/vcl/TimerSystemWin32.h"
#include "qm5ctl/SelfTest.h"

#include <memory>
#include <string>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace {

using vcl::win32::SystemTimerCalls;

struct Refusals {
    bool HighResolution = false; // creating one
    bool Waitable = false;       // creating any
};
Refusals refused;
int raised = 0; // timeBeginPeriod(1) not yet ended

// An event stands for the timer: set, it expires at once.
HANDLE WINAPI FakeCreate(LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD flags, DWORD) {
    if (refused.Waitable || (refused.HighResolution && (flags & CREATE_WAITABLE_TIMER_HIGH_RESOLUTION))) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
}
BOOL WINAPI FakeSet(HANDLE timer, const LARGE_INTEGER*, LONG, PTIMERAPCROUTINE, LPVOID, BOOL) {
    return ::SetEvent(timer);
}
BOOL WINAPI FakeCancel(HANDLE) {
    return TRUE;
}
UINT WINAPI FakeBegin(UINT ms) {
    raised += ms == 1;
    return TIMERR_NOERROR;
}
UINT WINAPI FakeEnd(UINT ms) {
    raised -= ms == 1;
    return TIMERR_NOERROR;
}
// The system's window timer, 10 ms apart, so that its first tick comes soon.
UINT_PTR WINAPI FakeSetTimer(HWND wnd, UINT_PTR id, UINT, TIMERPROC proc) {
    return SystemTimerCalls().SetTimer(wnd, id, 10, proc);
}

BOOL WINAPI FakeKillTimer(HWND wnd, UINT_PTR id) {
    return SystemTimerCalls().KillTimer(wnd, id);
}

const vcl::win32::TTimerSystem fakeCalls{FakeCreate, FakeSet,      FakeCancel,   FakeBegin,
                                         FakeEnd,    FakeSetTimer, FakeKillTimer};

TEST(Qm5ctlSelfTestTimer, NamesTheWayTheTicksComeAndGivesTheSystemTickBack) {
    struct Case {
        Refusals Refused;
        const char* Timer;
    } cases[] = {
        {{}, "high-resolution waitable timer; "},
        {{true, false}, "waitable timer on the system tick raised to 1 ms; "},
        {{false, true}, "SetTimer on the system tick raised to 1 ms (the system refused waitable timers); "},
    };
    vcl::win32::SetTimerSystem(&fakeCalls);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Timer);
        refused = c.Refused;
        std::unique_ptr<qm5ctl::SelfTestSystem> system = qm5ctl::MakeSelfTestSystem();
        std::string during;
        unsigned ticks = 0;
        int raisedDuring = -1;
        // A period of a minute: the run ends at its one tick, which comes at
        // once; the minute only bounds a fault.
        system->RunTicks(60000, 1, [&] {
            ++ticks;
            raisedDuring = raised;
            during = system->TimerResolution();
        });
        EXPECT_EQ(ticks, 1u);
        EXPECT_EQ(during.rfind(c.Timer, 0), 0u) << during;
        EXPECT_EQ(raisedDuring, 1) << "the system tick raised while the ticks run, whatever the timer";
        EXPECT_EQ(raised, 0) << "the system tick back to normal after the run";
        const std::string outside = system->TimerResolution();
        EXPECT_EQ(outside.rfind(c.Timer, 0), 0u) << outside;
        EXPECT_EQ(raised, 0);
    }
    vcl::win32::SetTimerSystem(nullptr);
}

} // namespace
