// The input watch's decisions, fed the wake sequences of real drivers on a
// virtual clock: a reader waits for a reply the way the serial driver does
// (look at the queue, wait, look again), and the sleeps are counted.
#include "serial/win32/CommWatch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using platform::TCommWatch;

// A serial driver's input watch as Windows documents it: a character that
// arrives while no wait is pending is remembered, and the next wait
// completes at once. `HungUp` plays Wine's pseudo-terminal whose far side
// closed: every wait completes at once, and nothing ever arrives.
struct ScriptedLine final : TCommWatch::TSystem {
    enum class HangUp { No, WakesAtArm, WakesAfterArm };

    std::uint32_t now = 0;
    std::vector<std::uint32_t> arrivals; // one character each, in time order
    bool history = false;                // a character came while no wait was pending
    HangUp hungUp = HangUp::No;
    bool refuses = false;
    std::uint32_t looked = 0; // characters the reader has counted
    std::uint32_t disarmedAt = 0;
    bool armed = false;

    int arms = 0, watchSleeps = 0, steps = 0;

    std::uint32_t Queued() const {
        std::uint32_t n = 0;
        for (std::uint32_t t : arrivals)
            n += t <= now;
        return n;
    }
    bool ArrivedUnwatched() const {
        for (std::uint32_t t : arrivals)
            if (t > disarmedAt && t <= now)
                return true;
        return false;
    }

    TCommWatch::TArmResult Arm() override {
        ++arms;
        if (refuses)
            return TCommWatch::arRefused;
        if (hungUp == HangUp::WakesAtArm || history || ArrivedUnwatched()) {
            history = false;
            disarmedAt = now;
            return TCommWatch::arFired;
        }
        armed = true;
        return TCommWatch::arPending;
    }
    TCommWatch::TSleepResult SleepOnWatch(std::uint32_t timeoutMs) override {
        ++watchSleeps;
        EXPECT_TRUE(armed) << "slept on a watch that was not armed";
        if (hungUp == HangUp::WakesAfterArm) {
            armed = false;
            return TCommWatch::srFired;
        }
        for (std::uint32_t t : arrivals) {
            if (t > now && t <= now + timeoutMs) {
                now = t;
                armed = false;
                disarmedAt = now;
                return TCommWatch::srFired;
            }
        }
        now += timeoutMs;
        return TCommWatch::srOther;
    }
    void Sleep(std::uint32_t timeoutMs) override {
        ++steps;
        now += timeoutMs;
    }
    bool InputGrew() override {
        const std::uint32_t queued = Queued();
        const bool grew = queued > looked;
        looked = queued;
        return grew;
    }
};

struct Read {
    bool complete;
    std::uint32_t tookMs;
    int turns;
};

// Waits for `count` characters within `timeoutMs` as the serial driver
// does; a turn that neither took time nor found input would be a spin.
Read ReadReply(TCommWatch& watch, ScriptedLine& line, std::uint32_t count, std::uint32_t timeoutMs) {
    const std::uint32_t start = line.now;
    int turns = 0;
    for (;;) {
        line.looked = line.Queued();
        if (line.looked >= count)
            return {true, line.now - start, turns};
        const std::uint32_t elapsed = line.now - start;
        if (elapsed > timeoutMs || ++turns > 1000)
            return {false, elapsed, turns};
        watch.Wait(line, timeoutMs - elapsed + 1);
    }
}

std::vector<std::uint32_t> Reply(std::uint32_t at, std::uint32_t bytes, std::uint32_t spacingMs) {
    std::vector<std::uint32_t> times;
    for (std::uint32_t i = 0; i < bytes; ++i)
        times.push_back(at + i * spacingMs);
    return times;
}

TEST(CommWatch, AReplyIsSeenTheMomentItIsCompleteWithoutSleepingInSteps) {
    struct Case {
        const char* name;
        bool history;            // the tail of the last reply is in the event history
        std::uint32_t spacingMs; // between the reply's characters
    } cases[] = {
        {"stale history once, then the reply", true, 0},
        {"stale history once, then the reply character by character", true, 1},
        {"no history", false, 0},
        {"no history, character by character", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TCommWatch watch;
        ScriptedLine line;
        line.history = c.history;
        line.arrivals = Reply(5, 8, c.spacingMs);
        const Read read = ReadReply(watch, line, 8, 50);
        EXPECT_TRUE(read.complete);
        EXPECT_EQ(read.tookMs, 5 + 7 * c.spacingMs) << "seen when its last character came";
        EXPECT_EQ(line.steps, 0) << "no sleep without the watch";
        EXPECT_FALSE(watch.Broken());
    }
}

TEST(CommWatch, ExchangesThatEachMeetTheLastReplysHistoryNeverGiveUpTheWatch) {
    TCommWatch watch;
    ScriptedLine line;
    for (int exchange = 0; exchange < 1000; ++exchange) {
        // The reply's tail came after the watch had woken: history for the
        // next exchange's first wait.
        line.history = true;
        line.arrivals = Reply(line.now + 2, 8, 0);
        line.looked = 0;
        line.disarmedAt = line.now;
        const std::uint32_t before = line.now;
        const Read read = ReadReply(watch, line, 8, 50);
        ASSERT_TRUE(read.complete) << "exchange " << exchange;
        ASSERT_EQ(line.now - before, 2u) << "exchange " << exchange;
        line.now += 200; // the next tick
    }
    EXPECT_EQ(line.steps, 0);
    EXPECT_FALSE(watch.Broken());
}

TEST(CommWatch, AHungUpLineThatWakesForeverIsGivenUpAndTheReadSleepsToItsDeadline) {
    for (auto hangUp : {ScriptedLine::HangUp::WakesAtArm, ScriptedLine::HangUp::WakesAfterArm}) {
        SCOPED_TRACE(hangUp == ScriptedLine::HangUp::WakesAtArm ? "wakes at arming" : "wakes after arming");
        TCommWatch watch;
        ScriptedLine line;
        line.hungUp = hangUp;
        const Read read = ReadReply(watch, line, 8, 50);
        EXPECT_FALSE(read.complete);
        EXPECT_EQ(read.tookMs, 51u) << "ends by its timeout";
        EXPECT_TRUE(watch.Broken());
        EXPECT_LE(line.arms, TCommWatch::kStaleLimit) << "the watch is not re-armed without end";
        EXPECT_EQ(line.steps, 6) << "51 ms in steps of " << TCommWatch::kStepMs;
        EXPECT_LE(read.turns, TCommWatch::kStaleLimit + 6) << "no turn without a sleep beyond those";
        // Later reads sleep in steps at once, without trying the watch again.
        const int arms = line.arms;
        EXPECT_FALSE(ReadReply(watch, line, 8, 50).complete);
        EXPECT_EQ(line.arms, arms);
    }
}

TEST(CommWatch, AQuietLineSleepsOnTheWatchUntilTheDeadlineAndKeepsItArmed) {
    TCommWatch watch;
    ScriptedLine line;
    const Read quiet = ReadReply(watch, line, 8, 50);
    EXPECT_FALSE(quiet.complete);
    EXPECT_EQ(quiet.tookMs, 51u);
    EXPECT_EQ(line.watchSleeps, 1) << "one sleep to the deadline";
    EXPECT_EQ(line.steps, 0);
    EXPECT_FALSE(watch.Broken());
    EXPECT_TRUE(watch.Armed());
    // The wait still pending wakes for the next reply; no second arming.
    line.arrivals = Reply(line.now + 3, 8, 0);
    const Read next = ReadReply(watch, line, 8, 50);
    EXPECT_TRUE(next.complete);
    EXPECT_EQ(next.tookMs, 3u);
    EXPECT_EQ(line.arms, 1);
}

TEST(CommWatch, AWatchTheSystemRefusesLeavesReadsToSleepInSteps) {
    TCommWatch watch;
    ScriptedLine line;
    line.refuses = true;
    line.arrivals = Reply(5, 8, 0);
    const Read read = ReadReply(watch, line, 8, 50);
    EXPECT_TRUE(read.complete);
    EXPECT_EQ(read.tookMs, TCommWatch::kStepMs) << "seen at the end of the step it came in";
    EXPECT_EQ(line.arms, 1);
    EXPECT_TRUE(watch.Broken());
}

// A handler that runs in the sleep closes the port, which deletes its watch:
// the wait returns without touching it (the sanitizer build sees any use).
struct ClosingLine final : TCommWatch::TSystem {
    TCommWatch* watch = nullptr;
    TCommWatch::TArmResult Arm() override { return TCommWatch::arPending; }
    TCommWatch::TSleepResult SleepOnWatch(std::uint32_t) override {
        delete watch;
        watch = nullptr;
        return TCommWatch::srOther;
    }
    void Sleep(std::uint32_t) override {}
    bool InputGrew() override { return false; }
};

TEST(CommWatch, AHandlerThatClosesThePortInTheSleepEndsTheWait) {
    ClosingLine line;
    line.watch = new TCommWatch;
    line.watch->Wait(line, 50);
    EXPECT_EQ(line.watch, nullptr);
}

} // namespace
