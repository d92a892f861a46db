#pragma once
// The window's message loop, as seen from code below the window that waits:
// the serial driver keeps the window alive while it reads, and the serial
// services sleep until their device or a window message wakes them.
//
// The loop belongs to the window controls, so each toolkit's controls
// implement this beside themselves (MessagesQt.cpp, MessagesWin32.cpp); the
// serial services only supply the thing to wait on.
#include <cstdint>

namespace vcl {

// Something the system can wait on: a file descriptor on POSIX (woken when
// readable), an event handle on Windows (woken when signalled).
using TWaitable = std::intptr_t;
inline constexpr TWaitable NO_WAITABLE = -1;

// Processes every pending window message, posted ones included. Does
// nothing when the program has no application object.
void ProcessMessages();

// Sleeps until `waitable` wakes (NO_WAITABLE: nothing but messages), a
// window message arrives, or `timeoutMs` pass; the window messages it wakes
// for are processed.
void WaitForSignalOrMessages(TWaitable waitable, std::uint32_t timeoutMs);

// Stops every wait that is in progress (further up the stack, a handler
// runs nested inside it) from watching `waitable`; called before it is closed.
void ForgetWaitable(TWaitable waitable);

} // namespace vcl
