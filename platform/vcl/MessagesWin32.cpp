// The message loop of the Win32 controls, as code that waits sees it. Its
// waits also watch the handles that the controls registered (the poll
// timer's waitable timer) and run what belongs to the one that fired.
#include "platform/vcl/Messages.h"
#include "platform/vcl/Win32Handles.h"

#include <algorithm>
#include <vector>

namespace vcl {
namespace {

struct TWaitHandler {
    HANDLE Handle;
    std::function<void()> OnSignal;
};
std::vector<TWaitHandler> handlers;

// The form a message belongs to when that form does dialog navigation.
HWND DialogOf(HWND wnd) {
    if (!wnd)
        return nullptr;
    HWND root = ::GetAncestor(wnd, GA_ROOT);
    return root && ::GetPropW(root, win32::kDialogNavigation) ? root : nullptr;
}

} // namespace

namespace win32 {

void AddWaitHandler(HANDLE handle, std::function<void()> onSignal) {
    RemoveWaitHandler(handle);
    handlers.push_back({handle, std::move(onSignal)});
}

void RemoveWaitHandler(HANDLE handle) {
    handlers.erase(std::remove_if(handlers.begin(), handlers.end(),
                                  [handle](const TWaitHandler& h) { return h.Handle == handle; }),
                   handlers.end());
}

bool WaitOnce(HANDLE extra, DWORD timeoutMs) {
    std::vector<HANDLE> watched;
    if (extra)
        watched.push_back(extra);
    for (const TWaitHandler& h : handlers)
        watched.push_back(h.Handle);
    const DWORD count = DWORD(std::min<std::size_t>(watched.size(), MAXIMUM_WAIT_OBJECTS - 1));
    // MWMO_INPUTAVAILABLE: messages that arrived before the wait, but were
    // not yet taken, wake it too.
    DWORD woke = ::MsgWaitForMultipleObjectsEx(count, watched.data(), timeoutMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (woke == WAIT_FAILED) // a handle closed under us: messages and the deadline only
        woke = ::MsgWaitForMultipleObjectsEx(0, nullptr, timeoutMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (woke == WAIT_OBJECT_0 + count) {
        ProcessMessages();
        return false;
    }
    if (woke >= WAIT_OBJECT_0 + count)
        return false; // the deadline
    const HANDLE fired = watched[woke - WAIT_OBJECT_0];
    if (fired == extra)
        return true;
    for (const TWaitHandler& h : handlers) {
        if (h.Handle == fired) {
            std::function<void()> run = h.OnSignal; // it may remove itself
            run();
            break;
        }
    }
    return false;
}

} // namespace win32

void ProcessMessages() {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT)
            continue; // the loop ends when the main form closes, not by WM_QUIT
        if (HWND dialog = DialogOf(msg.hwnd); dialog && ::IsDialogMessageW(dialog, &msg))
            continue;
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
}

void WaitForSignalOrMessages(TWaitable waitable, std::uint32_t timeoutMs) {
    if (timeoutMs == 0)
        return;
    win32::WaitOnce(waitable == NO_WAITABLE ? nullptr : reinterpret_cast<HANDLE>(waitable), timeoutMs);
}

void ForgetWaitable(TWaitable) {
    // A wait further up the stack has already returned from the system when
    // a handler nested in it runs, and does not look at its handle again.
}

} // namespace vcl
