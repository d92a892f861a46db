// The message loop of the Win32 controls, as code that waits sees it. The
// poll timer's ticks come as messages, so they need no handle of their own
// here and come as well in the loops that the system runs itself.
#include "platform/vcl/Messages.h"
#include "platform/vcl/Win32Handles.h"

namespace vcl {
namespace {

// The form a message belongs to when that form does dialog navigation.
HWND DialogOf(HWND wnd) {
    if (!wnd)
        return nullptr;
    HWND root = ::GetAncestor(wnd, GA_ROOT);
    return root && ::GetPropW(root, win32::kDialogNavigation) ? root : nullptr;
}

} // namespace

namespace win32 {

bool WaitOnce(HANDLE extra, DWORD timeoutMs) {
    const DWORD count = extra ? 1 : 0;
    // MWMO_INPUTAVAILABLE: messages that arrived before the wait, but were
    // not yet taken, wake it too.
    DWORD woke = ::MsgWaitForMultipleObjectsEx(count, &extra, timeoutMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (woke == WAIT_FAILED) // a handle closed under us: messages and the deadline only
        woke = ::MsgWaitForMultipleObjectsEx(0, nullptr, timeoutMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (woke == WAIT_OBJECT_0 + count) {
        ProcessMessages();
        return false;
    }
    return count && woke == WAIT_OBJECT_0;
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
