// Thousands of exchanges against an in-memory port with a virtual clock: a
// unit that answers right, short, long, split, late, with garbage, or not
// at all, that hangs up at any moment, and window handlers that run in the
// middle of a wait. Each outcome is checked against what the bytes and their
// arrival times allow.
#include "HealthyUnit.h"
#include "MemorySerial.h"
#include "unit/UnitExchange.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

std::string RandomBytes(std::mt19937& rng, size_t length) {
    static const char interesting[] = {'\0', '\r', '\n', 'O', 'K', 'Q', 'M', '5', char(0x80), char(0xff)};
    std::string bytes;
    for (size_t i = 0; i < length; ++i)
        bytes += rng() % 3 == 0 ? interesting[rng() % sizeof interesting] : char(rng() % 256);
    return bytes;
}

} // namespace

TEST(ExchangeFuzz, OutcomesFollowTheBytesAndTheirTiming) {
    rig::MemorySerial port;
    const unsigned seed = 20261215;
    std::mt19937 rng(seed);
    TSerialPortDriver* driver = nullptr;
    int successes = 0, failures = 0;

    for (int round = 0; round < 4000; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + " of seed " + std::to_string(seed));
        if (!driver || !driver->Connected() || port.HungUp) { // re-plug
            TSerialPortDriver::Dispose(driver);
            port.HungUp = false;
            driver = new TSerialPortDriver(nullptr);
            driver->SetPort(pnCOM3);
            ASSERT_TRUE(driver->Connect());
        }
        const TUnitCommand& c = kUnitCommands[rng() % std::size(kUnitCommands)];
        std::string good = c.Acknowledgement ? std::string(c.Acknowledgement) : RandomBytes(rng, size_t(c.ReplyLength));
        good += '\r';

        // What the unit does with the next line.
        std::string reply;
        std::vector<std::pair<std::uint32_t, std::string>> chunks;
        int shape = int(rng() % 8);
        switch (shape) {
        case 0:
            reply = good;
            break; // right
        case 1:
            reply = good.substr(0, rng() % good.size());
            break; // short
        case 2:
            reply = good + RandomBytes(rng, 1 + rng() % 6);
            break; // long
        case 3:
            reply = RandomBytes(rng, rng() % 12);
            break; // garbage
        default:
            reply = good;
            break; // right, timed below
        }
        std::uint32_t at = 0;
        for (size_t pos = 0; pos < reply.size();) {
            size_t take = 1 + rng() % reply.size();
            at += shape >= 4 ? std::uint32_t(rng() % 40) : std::uint32_t(rng() % 3);
            chunks.push_back({at, reply.substr(pos, take)});
            pos += take;
        }
        // Stale bytes before the command: the purge must drop them.
        port.Deliver(0, RandomBytes(rng, rng() % 4));
        std::uint32_t hangUpAt = rng() % 10 == 0 ? std::uint32_t(rng() % 120) : ~0u;
        bool nestedDisconnect = rng() % 20 == 0;
        std::uint32_t disconnectAt = std::uint32_t(rng() % 60);
        port.OnLine = [&](const std::string&) {
            for (auto& [when, bytes] : chunks)
                port.Deliver(when, bytes);
            if (hangUpAt != ~0u)
                port.HangUpAfter(hangUpAt);
            if (nestedDisconnect)
                port.RunAfter(disconnectAt, [&] { driver->Disconnect(); });
            port.OnLine = nullptr;
        };

        std::string line = CommandBuffer(rig::CommandLine(c));
        std::string answer(std::size_t(c.ReplyLength) + 1, 'x');
        std::uint32_t start = rig::MemorySerial::Now();
        bool ok = c.Acknowledgement ? CommandUnit(driver, line.data(), c.Acknowledgement, c.TimeoutMs)
                                    : QueryUnit(driver, line.data(), answer.data(), c.ReplyLength, c.TimeoutMs);
        std::uint32_t took = rig::MemorySerial::Now() - start;
        port.OnLine = nullptr;

        EXPECT_LE(took, c.TimeoutMs + 2) << "an exchange outlived its timeout";
        // When did the (n + 1)-th byte after the command arrive?
        std::uint32_t complete = ~0u;
        size_t have = 0;
        for (auto& [when, bytes] : chunks) {
            have += bytes.size();
            if (have >= size_t(c.ReplyLength) + 1) {
                complete = when;
                break;
            }
        }
        bool disturbed = (nestedDisconnect && disconnectAt <= complete) || hangUpAt <= complete;
        bool possible = complete <= c.TimeoutMs + 1 && !disturbed;
        bool matches = !c.Acknowledgement || reply.compare(0, std::strlen(c.Acknowledgement), c.Acknowledgement) == 0;
        if (!possible) {
            EXPECT_FALSE(ok) << "succeeded without a complete reply in time";
        } else if (complete + 1 < c.TimeoutMs) {
            EXPECT_EQ(ok, matches) << "a complete reply in time: the outcome is its text's (" << c.Text << ", shape "
                                   << shape << ", complete at " << complete << ", took " << took << ", hang-up at "
                                   << hangUpAt << ", nested " << nestedDisconnect << " at " << disconnectAt << ")";
        }
        if (ok && !c.Acknowledgement) {
            EXPECT_EQ(answer[std::size_t(c.ReplyLength)], '\0');
            EXPECT_EQ(std::memcmp(answer.data(), reply.data(), size_t(c.ReplyLength)), 0)
                << "the reply is the unit's bytes";
        }
        (ok ? successes : failures)++;
        EXPECT_LE(port.Input(), 64u);
        // Let whatever is still scheduled arrive before the next round: a
        // wait ends at each event, so it is repeated until none is left.
        while (port.Scheduled() > 0)
            port.Pass(50);
    }
    TSerialPortDriver::Dispose(driver);
    EXPECT_GT(successes, 1000);
    EXPECT_GT(failures, 500);
}
