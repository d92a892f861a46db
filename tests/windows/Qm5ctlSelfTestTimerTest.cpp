// qm5ctl's self-test on Windows runs the window's own poll timer: with the
// system's timer calls replaced so that the system refuses one kind of timer
// after the other, its "timer" line names the way the ticks take, during the
// run and outside it, and the system tick is given back afterwards. The
// replaced timers expire as soon as they are set, so nothing here waits on
// the system's clock.
#include <gtest/gtest.h>

#include "FakeTimersWin32.h"
#include "qm5ctl/SelfTest.h"

#include <memory>
#include <string>

namespace {

TEST(Qm5ctlSelfTestTimer, NamesTheWayTheTicksComeAndGivesTheSystemTickBack) {
    struct Case {
        bool rig::FakeTimers::*Refusal;
        const char* Timer;
    } cases[] = {
        {nullptr, "high-resolution waitable timer; "},
        {&rig::FakeTimers::RefuseHighResolution, "waitable timer on the system tick raised to 1 ms; "},
        {&rig::FakeTimers::RefuseWaitable,
         "SetTimer on the system tick raised to 1 ms (the system refused waitable timers); "},
    };
    rig::FakeTimers timers;
    rig::UseFakeTimers(&timers);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Timer);
        timers = rig::FakeTimers{};
        timers.ExpireAtOnce = true;
        if (c.Refusal)
            timers.*c.Refusal = true;
        std::unique_ptr<qm5ctl::SelfTestSystem> system = qm5ctl::MakeSelfTestSystem();
        std::string during;
        unsigned ticks = 0;
        int raisedDuring = -1;
        // A period of a minute: the run ends at its one tick, which comes at
        // once; the minute only bounds a fault.
        system->RunTicks(60000, 1, [&] {
            ++ticks;
            raisedDuring = timers.Raised;
            during = system->TimerResolution();
        });
        EXPECT_EQ(ticks, 1u);
        EXPECT_EQ(during.rfind(c.Timer, 0), 0u) << during;
        EXPECT_EQ(raisedDuring, 1) << "the system tick raised while the ticks run, whatever the timer";
        EXPECT_EQ(timers.Raised, 0) << "the system tick back to normal after the run";
        const std::string outside = system->TimerResolution();
        EXPECT_EQ(outside.rfind(c.Timer, 0), 0u) << outside;
        EXPECT_EQ(timers.Raised, 0);
    }
    rig::UseFakeTimers(nullptr);
}

} // namespace
