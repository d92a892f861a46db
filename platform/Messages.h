#pragma once
// The window's message processing, as seen from code that waits.

namespace platform {

// Processes every pending window message, posted ones included. Does
// nothing when the program has no application object.
void ProcessMessages();

} // namespace platform
