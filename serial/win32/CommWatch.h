#pragma once
// How a wait for serial input sleeps on the system (on Windows an overlapped
// read of one byte that ends when a byte arrives): when it sleeps on it,
// when it starts it again, what becomes of the byte it took, and when it is
// given up for short sleeps. Only the decisions live here; the system calls
// come through TCommWatch::TSystem, so that they can be fed the sequences
// real drivers produce.
//
// The port's read time limits make the watch's read end as soon as one byte
// is there (at once when bytes are queued), or at its own time limit. The
// bytes such reads took are the first of the input: the watch holds them,
// the queue counts them, and the next read hands them out before what the
// system still queues; a wait with bytes held starts the next read of one
// byte behind them, so that a reply that stays short sleeps to its deadline.
// A wait whose reader has left kHeldBytes unread sleeps in steps. A read that ends with nothing is started again; only such ends
// before the limit again and again in a row (Wine's hung-up
// pseudo-terminal) mark the watch as broken, and from then on the waits
// sleep in short steps, still woken by the window's messages, until the
// port is opened again. A read still pending when a wait returns stays
// pending for the next wait; the port ends it before it purges, reads or
// closes.
#include <cstdint>

namespace platform {

class TCommWatch {
public:
    enum TArmResult : std::uint8_t {
        arPending, // the watch's read waits for input
        arFired,   // it ended at once
        arRefused, // the system refused it: it will not work on this port
    };
    enum TSleepResult : std::uint8_t {
        srFired, // the watch's read ended; nothing else ran
        srOther, // a window message, a handler that ran, or the deadline
    };

    // How the watch's read ended.
    struct TReadEnd {
        std::uint32_t Took = 0; // bytes it read
        bool AtLimit = false;   // it ran to its own time limit
    };

    // The system's side of one port.
    class TSystem {
    public:
        virtual ~TSystem() = default;
        // Starts the watch's read of kReadBytes into `buffer` (which stays
        // valid until the read has ended); `end` says
        // how it ended when it ended at once.
        virtual TArmResult Arm(std::uint8_t* buffer, TReadEnd& end) = 0;
        // Sleeps on the pending read and the window's messages for up to
        // `timeoutMs`; the messages it wakes for are processed, so their
        // handlers may close the port. `end` says how the read ended.
        virtual TSleepResult SleepOnWatch(std::uint32_t timeoutMs, TReadEnd& end) = 0;
        // Sleeps on the window's messages alone, as SleepOnWatch.
        virtual void Sleep(std::uint32_t timeoutMs) = 0;
        // Whether more input is queued than at the last look.
        virtual bool InputGrew() = 0;
    };

    // What the watch's read asks for: one byte, so that it ends on the first.
    static constexpr std::uint32_t kReadBytes = 1;
    // The most input the watch holds for its reader.
    static constexpr std::uint32_t kHeldBytes = 256;
    // A step of the sleeps without a watch: short enough that a reply is
    // seen soon after it is complete.
    static constexpr std::uint32_t kStepMs = 10;
    // This many ends with nothing before the limit in a row are a fault.
    static constexpr int kStaleLimit = 4;

    // Sleeps until input arrives that was not queued at the last look, a
    // window message, or `timeoutMs` pass; it may return sooner (after a
    // read that ended with nothing, or a step), and the caller looks and
    // waits again. Whatever runs
    // in a sleep may close the port and delete this watch with it: after a
    // sleep that was not the watch's, nothing here is touched again.
    void Wait(TSystem& system, std::uint32_t timeoutMs);

    // The port ended the pending read itself (before a purge, a read or
    // closing) or found it ended; `cancelled` when the port's own cancel
    // ended it, which says nothing about the device.
    void Ended(const TReadEnd& end, bool cancelled);

    // Input the watch's read took that no reader has had yet.
    std::uint32_t Held() const { return FHeld; }
    // Hands out up to `size` held bytes, first in first out; how many. Not
    // while the watch's read is pending (it reads in behind them).
    std::uint32_t TakeHeld(std::uint8_t* out, std::uint32_t size);
    // Input purged: the held bytes go with it.
    void DropHeld() { FHeld = 0; }

    // Whether the watch's read is pending on the system (the port must end
    // it before purging, reading or closing).
    bool Armed() const { return FArmed; }
    // The watch was refused or gave only ends with nothing: waits sleep in
    // steps.
    bool Broken() const { return FBroken; }

private:
    // After the read ended on its own: true when it brought input.
    bool Took(TSystem& system, const TReadEnd& end);

    std::uint8_t FBuffer[kHeldBytes] = {};
    std::uint32_t FHeld = 0;
    bool FArmed = false;
    bool FBroken = false;
    int FStaleInARow = 0;
};

} // namespace platform
