#pragma once
// The wait of everything that sleeps on a serial port: the serial services
// sleep until their device wakes them, and the driver lets waiting handlers
// run while it reads. Without a window these are plain system waits
// (WaitPosix.cpp, WaitWin32.cpp); a window program installs its message
// loop's waits at start, so that its window stays alive meanwhile.
#include <cstdint>

namespace platform {

// Something the system can wait on: a file descriptor on POSIX (woken when
// readable), an event handle on Windows (woken when signalled).
using TWaitable = std::intptr_t;
inline constexpr TWaitable NO_WAITABLE = -1;

// Processes every pending window message, posted ones included. Does
// nothing without a window.
void ProcessMessages();

// Sleeps until `waitable` wakes (NO_WAITABLE: nothing but messages), a
// window message arrives, or `timeoutMs` pass; the window messages it wakes
// for are processed.
void WaitForSignalOrMessages(TWaitable waitable, std::uint32_t timeoutMs);

// Stops every wait that is in progress (further up the stack, a handler
// runs nested inside it) from watching `waitable`; called before it is closed.
void ForgetWaitable(TWaitable waitable);

// The waits of a message loop, put in place of the plain ones.
struct TWaitHook {
    void (*ProcessMessages)();
    void (*WaitForSignalOrMessages)(TWaitable waitable, std::uint32_t timeoutMs);
    void (*ForgetWaitable)(TWaitable waitable);
};

// nullptr restores the plain system waits.
void SetWaitHook(const TWaitHook* hook);

// The plain system wait, one per system: for `waitable` or the deadline.
void SystemWait(TWaitable waitable, std::uint32_t timeoutMs);
// Whether `waitable` is signalled now, without waiting (one per system).
bool SystemSignalled(TWaitable waitable);

// The user's stop (Ctrl+C or SIGTERM to a command-line program): the
// program names a waitable that is signalled, and stays so, once a stop is
// asked for. Waits that can last seconds without window messages (a
// network server's open and its answers) watch it too and end at once.
// NO_WAITABLE (the default): nothing stops them early.
void SetStopSignal(TWaitable signal);
TWaitable StopSignal();
bool StopSignalled();

} // namespace platform
