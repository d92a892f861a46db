#pragma once
// The Win32 side of the control layer, for the layer itself and for tests
// that look at the windows. The program's own code never includes this.
#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Utf16Win32.h"
#include "platform/vcl/Controls.h"
#include "platform/vcl/ExtCtrls.h"
#include "platform/vcl/PeriodicTimerWin32.h"

namespace vcl {

struct TControlHandle {
    HWND Wnd = nullptr;
    TControl* Control = nullptr;
    // Bounds as designed, in pixels at 96 dpi; the window has them scaled.
    // A form: Width and Height are its client area as designed.
    int Left = 0, Top = 0, Width = 0, Height = 0;
    String Name;
    bool Visible = true;
    // What a notification (WM_COMMAND from the window) does.
    std::function<void(UINT code)> Command;
    // An edit that keeps its selection when tabbed into.
    bool NoAutoSelect = false;
    // An edit: the text it was last given, while nothing else changed it.
    String KnownText;
    bool TextKnown = false;
    // A combo box's window also holds its drop-down list.
    int ListHeight = 0;
    // The tooltips of a combo box's items.
    std::vector<String> ItemHints;
    // The control's tooltip (the hint window holds it as a tool).
    String Hint;
    // Lays the control out again at its form's DPI: its font and its bounds.
    std::function<void()> Rescale;
    // A form: the dots per inch it is laid out for, those of its monitor.
    int Dpi = 0;
    // A form: the control that had the keyboard focus when it was last
    // deactivated, which gets it back when the form is activated again.
    HWND LastFocus = nullptr;
    ~TControlHandle();
};

// The window's timer: the program's periodic timer.
struct TTimerHandle : win32::TPeriodicTimer {
    using TPeriodicTimer::TPeriodicTimer;
};

namespace win32 {

// Set on a form window: the message loop gives its messages to
// IsDialogMessage first, for Tab and arrow-key navigation.
inline constexpr wchar_t kDialogNavigation[] = L"QM5DialogNavigation";
// Set on every control's window: a global atom of the control's Name, so
// that a test program can find the controls from outside.
inline constexpr wchar_t kControlName[] = L"QM5ControlName";

using platform::ToUtf16;
using platform::ToUtf8;
String WindowText(HWND wnd);

// The control a window belongs to, or null.
TControl* ControlOf(HWND wnd);
inline HWND WindowOf(const TControl* control) {
    return control && control->Handle() ? control->Handle()->Wnd : nullptr;
}

// A control's window: made as a hidden child of the parking window, where
// controls wait until they get a parent.
std::unique_ptr<TControlHandle> MakeHandle(const wchar_t* windowClass, DWORD style, DWORD exStyle = 0);
HWND ParkingWindow();
void AttachControl(TControl* control, HWND wnd);
std::vector<TControl*> ChildControls(HWND wnd);
// What the form and the group boxes do for the controls they hold:
// notifications and colours. `handled` says whether it was one of those.
LRESULT ContainerMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled);

// Fonts by face, character height in screen pixels and weight; made once
// each and kept.
HFONT FontFor(const String& face, int pixels, bool bold);

// Set by the forms: sees each key pressed (WM_KEYDOWN, WM_SYSKEYDOWN) that
// the message loop takes, before the dialog navigation and the control;
// true when it took the key.
extern bool (*KeyPreview)(const MSG& msg);

// The tooltip window of all controls: a tool for each control with a hint.
HWND HintWindow();
// Gives the control's window `wnd` its tooltip, or takes it away when `hint`
// is empty.
void ShowHint(HWND wnd, const String& hint);

// The dots per inch a window is laid out for: those of its form, which
// follow the form's monitor; the system's for a window on no form.
int DpiOf(HWND wnd);
// The pixels of `designed` 96-dpi pixels where `wnd` shows, and back.
int Scale(HWND wnd, int designed);
int Unscale(HWND wnd, int pixels);

// One wait of the message loop: sleeps until a message, `extra` (may be
// null) or the deadline; processes the messages that woke it. True when
// `extra` was signalled.
bool WaitOnce(HANDLE extra, DWORD timeoutMs);

// While one lives, the message loop's waits on this thread take no mouse or
// key input: it stays queued until the outermost loop takes it, while posted
// messages, sent messages and paint still run. A tick holds the input for as
// long as it runs: a title-bar press, a right-click on the caption or Alt
// that a wait in the tick took would open the system's move or menu loop
// inside the tick, and every later tick would be dropped until it ended.
class TInputHeld {
public:
    TInputHeld();
    ~TInputHeld();
    TInputHeld(const TInputHeld&) = delete;
    TInputHeld& operator=(const TInputHeld&) = delete;
};

} // namespace win32
} // namespace vcl
