#pragma once
// The window's message loop, as code that waits sees it. The serial layer
// knows only its own waits (platform/Wait.h); the window program puts these
// in their place at start, so that the window stays alive while a read
// waits. Each toolkit's controls implement them beside themselves
// (MessagesQt.cpp, MessagesWin32.cpp).
#include "platform/Wait.h"

#include <cstdint>

namespace vcl {

using platform::NO_WAITABLE;
using platform::TWaitable;

// Processes every pending window message, posted ones included. Does
// nothing when the program has no application object.
void ProcessMessages();

// Sleeps until `waitable` wakes (NO_WAITABLE: nothing but messages), a
// window message arrives, or `timeoutMs` pass; the window messages it wakes
// for are processed.
void WaitForSignalOrMessages(TWaitable waitable, std::uint32_t timeoutMs);

// Stops every wait that is in progress (further up the stack, a handler
// runs nested inside it) from watching `waitable`, and drops the watch the
// waits keep on it from one to the next; called before it is closed.
void ForgetWaitable(TWaitable waitable);

// These three as the serial layer's waits: SetWaitHook(&MessageLoopWaits).
inline constexpr platform::TWaitHook MessageLoopWaits{ProcessMessages, WaitForSignalOrMessages, ForgetWaitable};

} // namespace vcl
