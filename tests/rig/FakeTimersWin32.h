#pragma once
// The system's timer calls behind the poll timer on Win32, replaced for a
// test: a system that refuses one kind of timer or period after the other,
// timers that are events the test sets (or that expire as soon as they are
// set), and the system tick's 1 ms requests counted. The window timer stays
// the system's, 10 ms apart so that its ticks come soon.
#include <windows.h>

#include <map>

namespace rig {

struct FakeTimers {
    bool RefuseHighResolution = false;       // creating one
    bool RefuseHighResolutionPeriod = false; // a period to one (Windows 10 1809)
    bool RefuseWaitable = false;             // creating any
    bool RefusePeriod = false;               // a period to any
    bool ExpireAtOnce = false;               // a timer set expires at once

    std::map<HANDLE, bool> HighResolution; // every timer made, and its kind
    int HighResolutionMade = 0;
    HANDLE Armed = nullptr; // the timer set last
    LONGLONG Due = 0;
    LONG Period = 0;
    int Raised = 0; // timeBeginPeriod(1) not yet ended
    UINT WindowTimerMs = 0;
};

// Puts the calls that act on `timers` in place of the system's (they must
// outlive their use); nullptr gives the system's own back.
void UseFakeTimers(FakeTimers* timers);

} // namespace rig
