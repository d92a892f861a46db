// The message loop of the Win32 controls, as code that waits sees it. The
// poll timer's ticks come as messages, so they need no handle of their own
// here and come as well in the loops that the system runs itself; a wait in
// a tick, or in a handler that such a loop dispatched, leaves the mouse and
// keys to the loop they belong to.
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

// Handlers that hold the input (TInputHeld) on this, the window's, thread.
int FInputHolders = 0;

// Whether a wait may take mouse and key input: not while a handler holds it,
// nor while the system runs a loop of its own on this thread (a window moved
// or sized, a menu open), which must see that input itself. Had a wait nested
// in a tick taken the button's release, the window would stay stuck to the
// pointer; had it taken the press, the drag would run inside the tick.
bool WaitsTakeInput() {
    if (FInputHolders > 0)
        return false;
    GUITHREADINFO info{};
    info.cbSize = sizeof(info);
    return !(::GetGUIThreadInfo(::GetCurrentThreadId(), &info) &&
             (info.flags & (GUI_INMOVESIZE | GUI_INMENUMODE | GUI_POPUPMENUMODE | GUI_SYSTEMMENUMODE)));
}
constexpr DWORD kAllButInput = QS_ALLINPUT & ~QS_INPUT;
constexpr UINT kTakeAllButInput = PM_QS_POSTMESSAGE | PM_QS_PAINT | PM_QS_SENDMESSAGE;

} // namespace

namespace win32 {

bool (*KeyPreview)(const MSG& msg) = nullptr;

TInputHeld::TInputHeld() {
    ++FInputHolders;
}

TInputHeld::~TInputHeld() {
    --FInputHolders;
}

bool WaitOnce(HANDLE extra, DWORD timeoutMs) {
    const DWORD count = extra ? 1 : 0;
    // MWMO_INPUTAVAILABLE: messages that arrived before the wait, but were
    // not yet taken, wake it too.
    const DWORD wake = WaitsTakeInput() ? QS_ALLINPUT : kAllButInput;
    DWORD woke = ::MsgWaitForMultipleObjectsEx(count, &extra, timeoutMs, wake, MWMO_INPUTAVAILABLE);
    if (woke == WAIT_FAILED) // a handle closed under us: messages and the deadline only
        woke = ::MsgWaitForMultipleObjectsEx(0, nullptr, timeoutMs, wake, MWMO_INPUTAVAILABLE);
    if (woke == WAIT_OBJECT_0 + count) {
        ProcessMessages();
        return false;
    }
    return count && woke == WAIT_OBJECT_0;
}

} // namespace win32

void ProcessMessages() {
    const UINT take = PM_REMOVE | (WaitsTakeInput() ? 0 : kTakeAllButInput);
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, take)) {
        if (msg.message == WM_QUIT)
            continue; // the loop ends when the main form closes, not by WM_QUIT
        if ((msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN) && win32::KeyPreview &&
            win32::KeyPreview(msg))
            continue;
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
