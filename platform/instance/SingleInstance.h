#pragma once
// Only one copy of the program runs at a time. The first copy claims a marker
// that the system drops when its process ends, however it ends, and later
// publishes a rendezvous point through which a second copy can ask it to come
// to the front. A second copy finds the marker taken, looks for the rendezvous,
// asks the running copy to show itself and ends.
//
// Start-up order in main():
//   1. ClaimInstanceMarker(name) before the application object is created.
//   2. OtherRunning: FindRunningCopy(title); when it answers, tell the user and
//      then ShowRunningCopy(title); end with exit code 1 either way.
//   3. First: create the application object and the main window, then
//      PublishApplicationWindow(title, callback) before running the event loop.
//
// Names are plain file names (no '/', not "." or ".."); the marker and the
// rendezvous live in the user's private runtime directory.
#include <functional>
#include <string>

namespace platform {

enum class TInstanceClaim {
    First,       // this copy runs: it holds the marker, or no marker could be made at all
    OtherRunning // another copy holds the marker
};

// Claims the marker `name` in one step: two copies started at the same moment
// never both get First. The claim lasts until the process ends and is never
// released before. When the marker cannot be made (no usable private
// directory, bad name, a file system without locks) the copy runs without the
// guard: First, and nothing is reported.
TInstanceClaim ClaimInstanceMarker(const std::string& name);

// Second copy: true when a copy of another process has published `title` and
// accepts connections. Bounded to about half a second; a hung running copy
// cannot hang the caller.
bool FindRunningCopy(const std::string& title);

// Second copy: asks the copy that published `title` to show its window in the
// normal state and come to the front. Best effort and bounded like
// FindRunningCopy; it does not wait for the request to be carried out.
void ShowRunningCopy(const std::string& title);

// First copy, after the application object exists and on its thread: publishes
// `title` so that a second copy can find this one. `onShowRequest` runs on the
// event loop each time a second copy asks this one to show itself. Returns
// false, and publishes nothing, when this process does not hold a marker, no
// application object exists, something was already published, or the
// rendezvous cannot be set up. The publication ends with the application
// object.
bool PublishApplicationWindow(const std::string& title, std::function<void()> onShowRequest);

} // namespace platform
