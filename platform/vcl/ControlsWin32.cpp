// The base of the controls on Win32: every control is a child window made
// with CreateWindowExW. Until a control gets a parent its window waits on a
// hidden parking window. Bounds are designed at 96 dpi and scaled to the
// display's; texts are UTF-8 in the program and UTF-16 at the API.
#include "platform/vcl/Win32Handles.h"

#include <commctrl.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace vcl {
namespace win32 {

String WindowText(HWND wnd) {
    const int length = ::GetWindowTextLengthW(wnd);
    std::wstring w(std::size_t(length) + 1, L'\0');
    const int got = ::GetWindowTextW(wnd, w.data(), length + 1);
    w.resize(std::size_t(got > 0 ? got : 0));
    return ToUtf8(w);
}

namespace {
// The control of each window, in the process: a window property would cost
// a trip to Wine's server at every notification and paint.
std::mutex FControlsLock;
std::unordered_map<HWND, TControl*> FControls;

void ForgetControl(HWND wnd) {
    std::lock_guard<std::mutex> lock(FControlsLock);
    FControls.erase(wnd);
}

// The system's DPI, the one its metrics and its message font are given in.
int SystemDpi() {
    static const int dpi = [] {
        const UINT d = ::GetDpiForSystem();
        return d > 0 ? int(d) : 96;
    }();
    return dpi;
}
} // namespace

int DpiOf(HWND wnd) {
    TControl* form = wnd ? ControlOf(::GetAncestor(wnd, GA_ROOT)) : nullptr;
    return form && form->Handle()->Dpi > 0 ? form->Handle()->Dpi : SystemDpi();
}

int Scale(HWND wnd, int designed) {
    return ::MulDiv(designed, DpiOf(wnd), 96);
}
int Unscale(HWND wnd, int pixels) {
    return ::MulDiv(pixels, 96, DpiOf(wnd));
}

TControl* ControlOf(HWND wnd) {
    if (!wnd)
        return nullptr;
    std::lock_guard<std::mutex> lock(FControlsLock);
    const auto it = FControls.find(wnd);
    return it == FControls.end() ? nullptr : it->second;
}

namespace {
WNDPROC FParkingProc = nullptr;

// Edit fields and combo boxes send their notifications to the window they
// were made on, wherever they were moved since: here. A change of a field's
// text by anyone (typing, another program) makes the field forget the text
// it knew; a combo box's notifications (its list opening) reach the control
// as they would from its container.
LRESULT CALLBACK ParkingProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_COMMAND && HIWORD(wParam) == EN_CHANGE && lParam)
        if (TControl* field = ControlOf(reinterpret_cast<HWND>(lParam)))
            field->Handle()->TextKnown = false;
    if (msg == WM_COMMAND) {
        bool handled = false;
        const LRESULT result = ContainerMessage(wnd, msg, wParam, lParam, handled);
        if (handled)
            return result;
    }
    return ::CallWindowProcW(FParkingProc, wnd, msg, wParam, lParam);
}
} // namespace

HWND ParkingWindow() {
    static HWND parking = [] {
        HWND wnd = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                     ::GetModuleHandleW(nullptr), nullptr);
        // Its own procedure in place, not a comctl32 subclass: that would
        // look up a window property (a server trip under Wine) per message.
        if (wnd)
            FParkingProc = reinterpret_cast<WNDPROC>(
                ::SetWindowLongPtrW(wnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ParkingProc)));
        return wnd;
    }();
    return parking;
}

LRESULT ContainerMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
    handled = false;
    switch (msg) {
    case WM_COMMAND:
        // Notifications of a child control, also when a group box holds it.
        if (lParam) {
            if (TControl* child = ControlOf(reinterpret_cast<HWND>(lParam)); child && child->Handle()->Command) {
                handled = true;
                std::function<void(UINT)> command = child->Handle()->Command;
                command(HIWORD(wParam));
                return 0;
            }
        }
        break;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN: {
        // Labels, check boxes and read-only fields on the button face;
        // read-only fields that show readings stay white.
        HDC dc = reinterpret_cast<HDC>(wParam);
        wchar_t cls[16] = {};
        ::GetClassNameW(reinterpret_cast<HWND>(lParam), cls, 16);
        const int color = ::lstrcmpiW(cls, L"Edit") == 0 ? COLOR_WINDOW : COLOR_BTNFACE;
        ::SetBkColor(dc, ::GetSysColor(color));
        ::SetTextColor(dc, ::GetSysColor(COLOR_WINDOWTEXT));
        handled = true;
        return reinterpret_cast<LRESULT>(::GetSysColorBrush(color));
    }
    default:
        break;
    }
    (void)wnd;
    return 0;
}

namespace {
// A button lights up under the pointer: on the first move over it, it asks
// the system for a hover after 1 ms and for the pointer's leaving. Windows
// reports the leaving when it happens, but Wine looks for it on a timer at
// the hover's period, and keeps it for as long as the pointer rests on the
// button: a hundred wake-ups a second, each a trip to the wineserver.
// Once the hover has come (the button lit), the leaving alone is asked
// again, at the system's hover time: on Windows the same watch.
void WatchLeavingAtHoverTime(HWND wnd) {
    TRACKMOUSEEVENT watch{sizeof(watch), TME_QUERY, nullptr, 0};
    UINT hoverTime = 0;
    if (!::TrackMouseEvent(&watch) || watch.hwndTrack != wnd || (watch.dwFlags & (TME_LEAVE | TME_HOVER)) != TME_LEAVE ||
        !::SystemParametersInfoW(SPI_GETMOUSEHOVERTIME, 0, &hoverTime, 0) || watch.dwHoverTime >= hoverTime)
        return;
    watch = {sizeof(watch), TME_LEAVE | (watch.dwFlags & TME_NONCLIENT), wnd, HOVER_DEFAULT};
    ::TrackMouseEvent(&watch);
}

LRESULT CALLBACK ControlProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR id, DWORD_PTR) {
    bool handled = false;
    LRESULT result = ContainerMessage(wnd, msg, wParam, lParam, handled);
    if (handled)
        return result;
    if (msg == WM_GETDLGCODE) {
        LRESULT code = ::DefSubclassProc(wnd, msg, wParam, lParam);
        TControl* control = ControlOf(wnd);
        if (control && control->Handle()->NoAutoSelect)
            code &= ~LRESULT(DLGC_HASSETSEL);
        return code;
    }
    if (msg == WM_MOUSEHOVER) {
        const LRESULT result = ::DefSubclassProc(wnd, msg, wParam, lParam);
        WatchLeavingAtHoverTime(wnd);
        return result;
    }
    if (msg == WM_NCDESTROY) {
        ::RemoveWindowSubclass(wnd, ControlProc, id);
        ForgetControl(wnd);
    }
    return ::DefSubclassProc(wnd, msg, wParam, lParam);
}

const LOGFONTW& MessageFont() {
    static const LOGFONTW font = [] {
        NONCLIENTMETRICSW metrics{};
        metrics.cbSize = sizeof(metrics);
        ::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0);
        return metrics.lfMessageFont;
    }();
    return font;
}
} // namespace

HFONT FontFor(const String& face, int pixels, bool bold) {
    static std::map<std::tuple<String, int, bool>, HFONT> fonts;
    auto key = std::make_tuple(face, pixels, bold);
    if (auto it = fonts.find(key); it != fonts.end())
        return it->second;
    // A negative height asks for the character height (the cell less the
    // internal leading), as the form designer's font heights mean it. The
    // Japanese character set makes a system without the named face take a
    // Japanese one in its place, not a Western face without the characters.
    HFONT font = ::CreateFontW(-pixels, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE, SHIFTJIS_CHARSET,
                               OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                               ToUtf16(face).c_str());
    fonts[key] = font;
    return font;
}

std::unique_ptr<TControlHandle> MakeHandle(const wchar_t* windowClass, DWORD style, DWORD exStyle) {
    auto handle = std::make_unique<TControlHandle>();
    handle->Wnd = ::CreateWindowExW(exStyle, windowClass, L"", WS_CHILD | WS_CLIPSIBLINGS | style, 0, 0, 0, 0,
                                    ParkingWindow(), nullptr, ::GetModuleHandleW(nullptr), nullptr);
    return handle;
}

void AttachControl(TControl* control, HWND wnd) {
    {
        std::lock_guard<std::mutex> lock(FControlsLock);
        FControls[wnd] = control;
    }
    ::SetWindowSubclass(wnd, ControlProc, 1, 0);
}

HWND HintWindow() {
    static HWND tip = [] {
        INITCOMMONCONTROLSEX classes{sizeof(classes), ICC_BAR_CLASSES};
        ::InitCommonControlsEx(&classes);
        // Owned by the parking window, so it lives as long as the controls;
        // shown whichever window is active.
        HWND wnd = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX,
                                     CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, ParkingWindow(),
                                     nullptr, ::GetModuleHandleW(nullptr), nullptr);
        // A long reason wraps into lines instead of running off the screen.
        if (wnd)
            ::SendMessageW(wnd, TTM_SETMAXTIPWIDTH, 0, ::MulDiv(480, SystemDpi(), 96));
        return wnd;
    }();
    return tip;
}

void ShowHint(HWND wnd, const String& hint) {
    HWND tip = HintWindow();
    if (!tip || !wnd)
        return;
    // The size of the first versions of the structure: common controls 5
    // (a program without a manifest asking for version 6) refuses a larger one.
    TTTOOLINFOW tool{};
    tool.cbSize = TTTOOLINFOW_V2_SIZE;
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = wnd;
    tool.uId = reinterpret_cast<UINT_PTR>(wnd);
    const bool known = ::SendMessageW(tip, TTM_GETTOOLINFOW, 0, reinterpret_cast<LPARAM>(&tool)) != FALSE;
    if (hint.empty()) {
        if (known)
            ::SendMessageW(tip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
        return;
    }
    std::wstring text = ToUtf16(hint);
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.lpszText = text.data();
    ::SendMessageW(tip, known ? TTM_UPDATETIPTEXTW : TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
}

std::vector<TControl*> ChildControls(HWND wnd) {
    std::vector<TControl*> children;
    for (HWND child = ::GetWindow(wnd, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT))
        if (TControl* c = ControlOf(child))
            children.push_back(c);
    return children;
}

} // namespace win32

TControlHandle::~TControlHandle() {
    if (Wnd && ::IsWindow(Wnd)) {
        if (!Hint.empty())
            win32::ShowHint(Wnd, {});
        if (ATOM name = ATOM(reinterpret_cast<UINT_PTR>(::RemovePropW(Wnd, win32::kControlName))))
            ::GlobalDeleteAtom(name);
        ::DestroyWindow(Wnd);
    }
}

// ---- TFont ----

void TFont::Apply() {
    HWND wnd = FControl->FHandle->Wnd;
    ::SendMessageW(wnd, WM_SETFONT, reinterpret_cast<WPARAM>(win32::FontFor(Name, win32::Scale(wnd, Height), Bold)),
                   TRUE);
    // Children that set nothing themselves follow.
    for (TControl* child : win32::ChildControls(wnd))
        child->Font->Apply();
}

String TFont::DefaultName() const {
    return win32::ToUtf8(win32::MessageFont().lfFaceName);
}

int TFont::DefaultHeight() const {
    return ::MulDiv(std::abs(win32::MessageFont().lfHeight), 96, win32::SystemDpi());
}

bool TFont::DefaultBold() const {
    return false;
}

// ---- TControl ----

TControl::TControl(TComponent* owner, std::unique_ptr<TControlHandle> handle)
    : TComponent(owner),
      Name([this] { return FHandle->Name; },
           [this](const String& v) {
               FHandle->Name = v;
               HWND wnd = FHandle->Wnd;
               if (ATOM old = ATOM(reinterpret_cast<UINT_PTR>(::RemovePropW(wnd, win32::kControlName))))
                   ::GlobalDeleteAtom(old);
               if (!v.empty())
                   ::SetPropW(wnd, win32::kControlName,
                              reinterpret_cast<HANDLE>(UINT_PTR(::GlobalAddAtomW(win32::ToUtf16(v).c_str()))));
           }),
      Parent([this] { return FParent; },
             [this](TWinControl* const& p) {
                 HWND wnd = FHandle->Wnd;
                 FParent = p;
                 ::SetParent(wnd, p ? win32::WindowOf(p) : win32::ParkingWindow());
                 // Last among its siblings: the tab order is the order of parenting.
                 ::SetWindowPos(wnd, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
                 SetBounds(GetLeft(), GetTop(), GetWidth(), GetHeight());
                 Font->Apply();
                 ::ShowWindow(wnd, p && FVisible ? SW_SHOWNA : SW_HIDE);
             }),
      Left([this] { return GetLeft(); }, [this](const int& v) { SetBounds(v, GetTop(), GetWidth(), GetHeight()); }),
      Top([this] { return GetTop(); }, [this](const int& v) { SetBounds(GetLeft(), v, GetWidth(), GetHeight()); }),
      Width([this] { return GetWidth(); }, [this](const int& v) { SetBounds(GetLeft(), GetTop(), v, GetHeight()); }),
      Height([this] { return GetHeight(); }, [this](const int& v) { SetBounds(GetLeft(), GetTop(), GetWidth(), v); }),
      Enabled([this] { return ::IsWindowEnabled(FHandle->Wnd) != FALSE; },
              [this](const bool& v) { ::EnableWindow(FHandle->Wnd, v ? TRUE : FALSE); }),
      Visible(
          [this] {
              if (IsForm())
                  return ::IsWindowVisible(FHandle->Wnd) != FALSE;
              return FVisible;
          },
          [this](const bool& v) {
              FVisible = v;
              // Without a parent, a control shows nowhere.
              if (FParent || IsForm())
                  ::ShowWindow(FHandle->Wnd, v ? SW_SHOW : SW_HIDE);
          }),
      Hint([this] { return FHandle->Hint; },
           [this](const String& v) {
               FHandle->Hint = v;
               win32::ShowHint(FHandle->Wnd, v);
           }),
      Font(new TFont(this)), FHandle(std::move(handle)) {
    FHandle->Control = this;
    FHandle->Rescale = [this] {
        Font->Apply();
        // A form's frame is its own business (WM_DPICHANGED).
        if (!IsForm())
            TControl::SetBounds(GetLeft(), GetTop(), GetWidth(), GetHeight());
    };
    win32::AttachControl(this, FHandle->Wnd);
    Font->Apply();
}

TControl::~TControl() {
    // Controls placed on this one keep their windows until their own
    // controls go.
    if (HWND wnd = FHandle->Wnd) {
        for (TControl* child : win32::ChildControls(wnd)) {
            ::ShowWindow(win32::WindowOf(child), SW_HIDE);
            ::SetParent(win32::WindowOf(child), win32::ParkingWindow());
        }
    }
    delete Font;
}

void TControl::SetBounds(int left, int top, int width, int height) {
    FHandle->Left = left;
    FHandle->Top = top;
    FHandle->Width = width;
    FHandle->Height = height;
    HWND wnd = FHandle->Wnd;
    ::MoveWindow(wnd, win32::Scale(wnd, left), win32::Scale(wnd, top), win32::Scale(wnd, width),
                 win32::Scale(wnd, height + FHandle->ListHeight), TRUE);
}

int TControl::GetLeft() const {
    return FHandle->Left;
}
int TControl::GetTop() const {
    return FHandle->Top;
}
int TControl::GetWidth() const {
    return FHandle->Width;
}
int TControl::GetHeight() const {
    return FHandle->Height;
}

// ---- TWinControl ----

TWinControl::TWinControl(TComponent* owner, std::unique_ptr<TControlHandle> handle)
    : TControl(owner, std::move(handle)),
      TabStop([this] { return (::GetWindowLongPtrW(Handle()->Wnd, GWL_STYLE) & WS_TABSTOP) != 0; },
              [this](const bool& v) {
                  LONG_PTR style = ::GetWindowLongPtrW(Handle()->Wnd, GWL_STYLE);
                  style = v ? (style | WS_TABSTOP) : (style & ~LONG_PTR(WS_TABSTOP));
                  ::SetWindowLongPtrW(Handle()->Wnd, GWL_STYLE, style);
              }) {}

} // namespace vcl
