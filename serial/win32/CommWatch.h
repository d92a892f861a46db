#pragma once
// How a wait for serial input uses the system's input watch (on Windows a
// WaitCommEvent for received characters): when it sleeps on it, when it
// re-arms it, and when it gives it up for short sleeps. Only the decision
// lives here; the system calls come through TCommWatch::TSystem, so that
// the decision can be fed the wake sequences real drivers produce.
//
// Windows' serial drivers keep an event history: characters that arrived
// while no wait was pending (the tail of the last reply) make the next wait
// return at once, although the reader has counted them already. Such a wake
// with nothing new re-arms the watch at once, and the re-armed wait sleeps
// until the next character. Only wakes with nothing new again and again in
// a row (Wine's hung-up pseudo-terminal wakes forever) mark the watch as
// broken; from then on the waits sleep in short steps, still woken by the
// window's messages, until the port is opened again.
#include <cstdint>

namespace platform {

class TCommWatch {
public:
    enum TArmResult : std::uint8_t {
        arPending, // the watch waits for input
        arFired,   // it completed at once
        arRefused, // the system refused it: it will not work on this port
    };
    enum TSleepResult : std::uint8_t {
        srFired, // the watch completed; nothing else ran
        srOther, // a window message, a handler that ran, or the deadline
    };

    // The system's side of one port.
    class TSystem {
    public:
        virtual ~TSystem() = default;
        virtual TArmResult Arm() = 0;
        // Sleeps on the armed watch and the window's messages for up to
        // `timeoutMs`; the messages it wakes for are processed, so their
        // handlers may close the port.
        virtual TSleepResult SleepOnWatch(std::uint32_t timeoutMs) = 0;
        // Sleeps on the window's messages alone, as SleepOnWatch.
        virtual void Sleep(std::uint32_t timeoutMs) = 0;
        // Whether more input is queued than at the last look.
        virtual bool InputGrew() = 0;
    };

    // A step of the sleeps without a watch: short enough that a reply is
    // seen soon after it is complete.
    static constexpr std::uint32_t kStepMs = 10;
    // A healthy driver gives at most one wake with nothing new before the
    // re-armed watch sleeps; this many in a row is no history but a fault.
    static constexpr int kStaleLimit = 4;

    // Sleeps until input arrives that was not queued at the last look, a
    // window message, or `timeoutMs` pass; it may return sooner (after a
    // wake with nothing new, or a step), and the caller looks and waits
    // again. Whatever runs in a sleep may close the port and delete this
    // watch with it: after a sleep that was not the watch's, nothing here is
    // touched again.
    void Wait(TSystem& system, std::uint32_t timeoutMs);

    // Whether a wait is pending on the system (the port must end it before
    // closing).
    bool Armed() const { return FArmed; }
    // The watch was refused or gave only wakes with nothing new: waits
    // sleep in steps.
    bool Broken() const { return FBroken; }
    // The system refused the watch before any wait (setting it up failed).
    void Refuse() { FBroken = true; }

private:
    // After the watch completed: true when the wake brought input.
    bool Woke(TSystem& system);

    bool FArmed = false;
    bool FBroken = false;
    int FStaleInARow = 0;
};

} // namespace platform
