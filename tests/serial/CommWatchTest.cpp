// The input watch's decisions, fed the read ends of real drivers on a
// virtual clock: a reader waits for a reply the way the serial driver does
// (look at the queue and the held byte, wait, look again), and the sleeps
// are counted.
#include "serial/win32/CommWatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using platform::TCommWatch;

// A serial driver as Windows documents it for the port's read limits
// (ReadIntervalTimeout and ReadTotalTimeoutMultiplier MAXDWORD): a read
// returns at once with a queued byte, otherwise ends on the first byte that
// arrives, or with nothing at its own limit. `HangUp` plays Wine's
// pseudo-terminal whose far side closed: every read ends at once with
// nothing, and nothing ever arrives.
struct ScriptedLine final : TCommWatch::TSystem {
    enum class HangUp { No, EndsAtStart, EndsAfterStart };

    std::uint32_t now = 0;
    std::vector<std::uint32_t> arrivals; // one byte each, in time order; byte i is 'a' + i
    std::uint32_t readLimitMs = 60000;   // the watch's read's own limit
    HangUp hungUp = HangUp::No;
    bool refuses = false;
    std::uint32_t taken = 0;  // bytes gone from the system's queue (to the watch's read, or purged)
    std::uint32_t looked = 0; // bytes the reader has counted
    std::uint32_t armedAt = 0;
    bool armed = false;

    int arms = 0, watchSleeps = 0, steps = 0;

    std::uint32_t Arrived() const {
        std::uint32_t n = 0;
        for (std::uint32_t t : arrivals)
            n += t <= now;
        return n;
    }
    std::uint32_t SystemQueued() const { return Arrived() - taken; }
    void Take(std::uint8_t* buffer, TCommWatch::TReadEnd& end) {
        buffer[0] = std::uint8_t('a' + taken++);
        end.Took = 1;
    }

    TCommWatch::TArmResult Arm(std::uint8_t* buffer, TCommWatch::TReadEnd& end) override {
        ++arms;
        if (refuses)
            return TCommWatch::arRefused;
        if (hungUp == HangUp::EndsAtStart)
            return TCommWatch::arFired;
        if (SystemQueued() > 0) {
            Take(buffer, end);
            return TCommWatch::arFired;
        }
        armed = true;
        armedAt = now;
        FBuffer = buffer;
        return TCommWatch::arPending;
    }
    TCommWatch::TSleepResult SleepOnWatch(std::uint32_t timeoutMs, TCommWatch::TReadEnd& end) override {
        ++watchSleeps;
        EXPECT_TRUE(armed) << "slept on a read that was not pending";
        if (hungUp == HangUp::EndsAfterStart) {
            armed = false;
            return TCommWatch::srFired;
        }
        const std::uint32_t limit = armedAt + readLimitMs;
        if (taken < arrivals.size() && arrivals[taken] <= now + timeoutMs && arrivals[taken] <= limit) {
            now = std::max(now, arrivals[taken]);
            armed = false;
            Take(FBuffer, end);
            return TCommWatch::srFired;
        }
        if (limit <= now + timeoutMs) {
            now = std::max(now, limit);
            armed = false;
            end.AtLimit = true;
            return TCommWatch::srFired;
        }
        now += timeoutMs;
        return TCommWatch::srOther;
    }
    void Sleep(std::uint32_t timeoutMs) override {
        ++steps;
        now += timeoutMs;
    }
    bool InputGrew() override {
        const std::uint32_t queued = SystemQueued();
        const bool grew = queued > looked;
        looked = queued;
        return grew;
    }
    // The port's purge before a command: the pending read is cancelled, and
    // the input goes, held byte and all.
    void Purge(TCommWatch& watch) {
        if (watch.Armed()) {
            armed = false;
            watch.Ended({}, true);
        }
        watch.DropHeld();
        taken = Arrived();
    }

private:
    std::uint8_t* FBuffer = nullptr;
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
        line.looked = line.SystemQueued();
        if (line.looked + watch.Held() >= count)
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

TEST(CommWatch, AReplyIsSeenTheMomentItIsCompleteAndWhatTheWatchTookIsHandedOutFirst) {
    struct Case {
        const char* name;
        std::uint32_t at;        // when the reply's first byte comes
        std::uint32_t spacingMs; // between the reply's bytes
        std::uint32_t heldBytes; // taken by the watch's reads
    } cases[] = {
        {"all at once", 5, 0, 1},
        {"byte by byte", 5, 1, 8},
        {"queued before the wait", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TCommWatch watch;
        ScriptedLine line;
        line.arrivals = Reply(c.at, 8, c.spacingMs);
        const Read read = ReadReply(watch, line, 8, 50);
        EXPECT_TRUE(read.complete);
        EXPECT_EQ(read.tookMs, c.at + 7 * c.spacingMs) << "seen when its last byte came";
        EXPECT_EQ(line.steps, 0) << "no sleep without the watch";
        EXPECT_FALSE(watch.Broken());
        EXPECT_FALSE(watch.Armed());
        // The watch holds the first bytes, in order, and the system the rest.
        const std::uint32_t held = watch.Held();
        EXPECT_EQ(held, c.heldBytes);
        EXPECT_EQ(held + line.SystemQueued(), 8u);
        std::uint8_t bytes[8] = {};
        EXPECT_EQ(watch.TakeHeld(bytes, sizeof bytes), held);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), held), std::string("abcdefgh").substr(0, held));
        EXPECT_EQ(watch.Held(), 0u);
    }
}

TEST(CommWatch, AReplyThatStaysShortSleepsToTheDeadlineWithEveryByteHeldInOrder) {
    for (std::uint32_t spacingMs : {0u, 1u}) {
        SCOPED_TRACE(spacingMs ? "byte by byte" : "all at once");
        TCommWatch watch;
        ScriptedLine line;
        line.arrivals = Reply(5, 3, spacingMs);
        const Read read = ReadReply(watch, line, 4, 50);
        EXPECT_FALSE(read.complete);
        EXPECT_EQ(read.tookMs, 51u);
        EXPECT_EQ(line.steps, 0) << "asleep on the watch, not in steps";
        EXPECT_LE(read.turns, 5) << "a turn per byte and one sleep to the deadline";
        EXPECT_FALSE(watch.Broken());
        // The reader's own read ends the watch's pending one first.
        ASSERT_TRUE(watch.Armed());
        line.armed = false;
        watch.Ended({}, true);
        std::uint8_t bytes[8] = {};
        ASSERT_EQ(watch.TakeHeld(bytes, 2), 2u);
        ASSERT_EQ(watch.TakeHeld(bytes + 2, sizeof bytes - 2), line.taken - 2);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), line.taken), std::string("abc").substr(0, line.taken));
        EXPECT_EQ(line.taken + line.SystemQueued(), 3u);
    }
}

TEST(CommWatch, ExchangesInARowNeverGiveUpTheWatch) {
    TCommWatch watch;
    ScriptedLine line;
    for (int exchange = 0; exchange < 1000; ++exchange) {
        line.Purge(watch);
        // Every tenth unit stays silent: its read times out, and the watch's
        // read stays pending until the next purge cancels it.
        const bool silent = exchange % 10 == 9;
        if (!silent)
            line.arrivals = Reply(line.now + 2, 8, 0);
        line.taken = line.Arrived();
        const std::uint32_t before = line.now;
        const Read read = ReadReply(watch, line, 8, 50);
        ASSERT_EQ(read.complete, !silent) << "exchange " << exchange;
        ASSERT_EQ(line.now - before, silent ? 51u : 2u) << "exchange " << exchange;
        line.now += 200; // the next tick
    }
    EXPECT_EQ(line.steps, 0);
    EXPECT_FALSE(watch.Broken());
}

TEST(CommWatch, AHungUpLineWhoseReadsEndAtOnceIsGivenUpAndTheReadSleepsToItsDeadline) {
    for (auto hangUp : {ScriptedLine::HangUp::EndsAtStart, ScriptedLine::HangUp::EndsAfterStart}) {
        SCOPED_TRACE(hangUp == ScriptedLine::HangUp::EndsAtStart ? "ends as it starts" : "ends after it starts");
        TCommWatch watch;
        ScriptedLine line;
        line.hungUp = hangUp;
        const Read read = ReadReply(watch, line, 8, 50);
        EXPECT_FALSE(read.complete);
        EXPECT_EQ(read.tookMs, 51u) << "ends by its timeout";
        EXPECT_TRUE(watch.Broken());
        EXPECT_LE(line.arms, TCommWatch::kStaleLimit) << "the read is not started again without end";
        EXPECT_EQ(line.steps, 6) << "51 ms in steps of " << TCommWatch::kStepMs;
        EXPECT_LE(read.turns, TCommWatch::kStaleLimit + 6) << "no turn without a sleep beyond those";
        // Later reads sleep in steps at once, without trying the watch again.
        const int arms = line.arms;
        EXPECT_FALSE(ReadReply(watch, line, 8, 50).complete);
        EXPECT_EQ(line.arms, arms);
    }
}

TEST(CommWatch, AQuietLineSleepsOnTheReadUntilTheDeadlineAndKeepsItPending) {
    TCommWatch watch;
    ScriptedLine line;
    const Read quiet = ReadReply(watch, line, 8, 50);
    EXPECT_FALSE(quiet.complete);
    EXPECT_EQ(quiet.tookMs, 51u);
    EXPECT_EQ(line.watchSleeps, 1) << "one sleep to the deadline";
    EXPECT_EQ(line.steps, 0);
    EXPECT_FALSE(watch.Broken());
    EXPECT_TRUE(watch.Armed());
    // The read still pending wakes for the next reply; no second read.
    line.arrivals = Reply(line.now + 3, 8, 0);
    const Read next = ReadReply(watch, line, 8, 50);
    EXPECT_TRUE(next.complete);
    EXPECT_EQ(next.tookMs, 3u);
    EXPECT_EQ(line.arms, 1);
}

TEST(CommWatch, ReadsThatRunToTheirOwnLimitOnAQuietLineKeepTheWatch) {
    TCommWatch watch;
    ScriptedLine line;
    line.readLimitMs = 100;
    line.arrivals = Reply(950, 8, 0);
    const Read read = ReadReply(watch, line, 8, 1000);
    EXPECT_TRUE(read.complete);
    EXPECT_EQ(read.tookMs, 950u);
    EXPECT_EQ(line.arms, 10) << "started again after each limit";
    EXPECT_EQ(line.steps, 0);
    EXPECT_FALSE(watch.Broken());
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
    TCommWatch::TArmResult Arm(std::uint8_t*, TCommWatch::TReadEnd&) override { return TCommWatch::arPending; }
    TCommWatch::TSleepResult SleepOnWatch(std::uint32_t, TCommWatch::TReadEnd&) override {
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
