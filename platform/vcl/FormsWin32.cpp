// Forms, the application object and the screen on Win32. A form is a
// top-level window of its own class; the message loop runs until the main
// form has closed.
#include "platform/vcl/Forms.h"
#include "platform/vcl/Win32Handles.h"

#include <commctrl.h>

#include <algorithm>

namespace vcl {

// What the form's window procedure hands to the form.
struct TFormAccess {
    static bool KeyDown(TForm* form, TKey key, TShiftState shift) { return form->KeyDown(key, shift); }
    static void Resized(TForm* form) { form->Resized(); }
    static void SystemMenuItemChosen(TForm* form, std::size_t index) { form->SystemMenuItemChosen(index); }
    static bool Sizeable(const TForm* form) { return form->FBorderStyle == bsSizeable; }
    static SIZE MinClient(const TForm* form) { return {form->FMinClientWidth, form->FMinClientHeight}; }
};

namespace {

constexpr wchar_t kFormClass[] = L"QM5DemoForm";

// The form's own items in its system menu: command ids below the system's
// (0xF000), their low four bits zero, as the system requires.
constexpr UINT kSystemMenuItemStep = 0x10;
constexpr UINT kSystemCommands = 0xF000;
constexpr DWORD kSizeableStyle = WS_OVERLAPPEDWINDOW;
constexpr DWORD kDialogStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU;

// Posted to a form activated while a message box blocks it: the box takes
// the activation, so that the keys go to it.
constexpr UINT kActivateBox = WM_APP + 16;

TForm* FormOf(HWND wnd) {
    return dynamic_cast<TForm*>(win32::ControlOf(wnd));
}

// The message box that blocks the form, if one is up: a box without owner
// disables every window of its thread while it shows (task-modal).
HWND BlockingBox(HWND form) {
    if (::IsWindowEnabled(form))
        return nullptr;
    const DWORD thread = ::GetWindowThreadProcessId(form, nullptr);
    for (HWND wnd = ::GetTopWindow(nullptr); wnd; wnd = ::GetWindow(wnd, GW_HWNDNEXT)) {
        wchar_t cls[8] = {};
        if (wnd != form && ::GetWindowThreadProcessId(wnd, nullptr) == thread && ::IsWindowVisible(wnd) &&
            ::IsWindowEnabled(wnd) && ::GetClassNameW(wnd, cls, 8) && ::lstrcmpW(cls, L"#32770") == 0)
            return wnd;
    }
    return nullptr;
}

// Whether the focus may go back to `wnd`: still on the form, shown and enabled.
bool CanFocus(HWND form, HWND wnd) {
    if (!wnd || !::IsWindow(wnd) || !::IsChild(form, wnd))
        return false;
    for (HWND w = wnd; w && w != form; w = ::GetParent(w))
        if (!::IsWindowVisible(w) || !::IsWindowEnabled(w))
            return false;
    return true;
}

// The outer size at `dpi` of a form whose client area is `client` (pixels
// at 96 dpi).
SIZE FrameSize(HWND wnd, SIZE client, int dpi) {
    RECT r{0, 0, ::MulDiv(client.cx, dpi, 96), ::MulDiv(client.cy, dpi, 96)};
    ::AdjustWindowRectExForDpi(&r, DWORD(::GetWindowLongPtrW(wnd, GWL_STYLE)), FALSE,
                               DWORD(::GetWindowLongPtrW(wnd, GWL_EXSTYLE)), UINT(dpi));
    return {r.right - r.left, r.bottom - r.top};
}

// The outer size of the form at `dpi`, its client area as designed.
SIZE FrameSize(const TControlHandle& form, int dpi) {
    return FrameSize(form.Wnd, SIZE{form.Width, form.Height}, dpi);
}

void RescaleChildren(HWND wnd) {
    for (TControl* child : win32::ChildControls(wnd)) {
        child->Handle()->Rescale();
        RescaleChildren(win32::WindowOf(child));
    }
}

// The form moved to a monitor of another DPI: the 96-dpi design laid out
// anew for it, fonts and rectangles, at the place the system suggests.
void ChangeDpi(TForm* form, int dpi, const RECT& suggested) {
    HWND wnd = win32::WindowOf(form);
    form->Handle()->Dpi = dpi;
    form->Handle()->Rescale();
    RescaleChildren(wnd);
    const SIZE size = FrameSize(*form->Handle(), dpi);
    ::SetWindowPos(wnd, nullptr, suggested.left, suggested.top, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);
}

// A key for the form it was pressed on, before the control sees it.
bool PreviewKey(const MSG& msg) {
    TForm* form = msg.hwnd ? FormOf(::GetAncestor(msg.hwnd, GA_ROOT)) : nullptr;
    // The modifiers alone are no keys of their own: they come with the next.
    if (!form || msg.wParam == VK_SHIFT || msg.wParam == VK_CONTROL || msg.wParam == VK_MENU)
        return false;
    const TShiftState shift{::GetKeyState(VK_SHIFT) < 0, ::GetKeyState(VK_CONTROL) < 0, ::GetKeyState(VK_MENU) < 0};
    return TFormAccess::KeyDown(form, TKey(msg.wParam), shift);
}

LRESULT CALLBACK FormProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    bool handled = false;
    LRESULT result = win32::ContainerMessage(wnd, msg, wParam, lParam, handled);
    if (handled)
        return result;
    switch (msg) {
    case WM_CLOSE: // the close box and the system menu
        if (TForm* form = FormOf(wnd))
            form->Close();
        return 0;
    case WM_ACTIVATE:
        if (TForm* form = FormOf(wnd)) {
            HWND& last = form->Handle()->LastFocus;
            if (LOWORD(wParam) == WA_INACTIVE) {
                if (HWND focus = ::GetFocus(); focus && ::IsChild(wnd, focus))
                    last = focus;
                break;
            }
            if (BlockingBox(wnd)) {
                ::PostMessageW(wnd, kActivateBox, 0, 0);
                return 0;
            }
            // The focus goes back to the control that had it, or else to the
            // first tab stop, unless a control of the form has it already.
            HWND focus = ::GetFocus();
            if (!focus || !::IsChild(wnd, focus)) {
                if (CanFocus(wnd, last))
                    ::SetFocus(last);
                else if (HWND first = ::GetNextDlgTabItem(wnd, nullptr, FALSE))
                    ::SetFocus(first);
            }
            return 0;
        }
        break;
    case WM_SYSCOMMAND: {
        // The system keeps the low four bits for itself.
        const UINT command = UINT(wParam) & 0xFFF0u;
        if (command < kSystemCommands && command >= kSystemMenuItemStep)
            if (TForm* form = FormOf(wnd)) {
                TFormAccess::SystemMenuItemChosen(form, command / kSystemMenuItemStep - 1);
                return 0;
            }
        break;
    }
    case WM_SIZE:
        if (TForm* form = FormOf(wnd); form && wParam != SIZE_MINIMIZED) {
            // The user's size of a sizeable form is its design from now on:
            // another DPI lays it out again at that size.
            if (TFormAccess::Sizeable(form)) {
                form->Handle()->Width = win32::Unscale(wnd, LOWORD(lParam));
                form->Handle()->Height = win32::Unscale(wnd, HIWORD(lParam));
            }
            TFormAccess::Resized(form);
        }
        break;
    case kActivateBox:
        if (HWND box = BlockingBox(wnd))
            ::SetForegroundWindow(box);
        return 0;
    case WM_WINDOWPOSCHANGED: {
        // Whatever raised the form (its taskbar button, a second copy), the
        // box that blocks it goes right in front of it again.
        const auto* pos = reinterpret_cast<const WINDOWPOS*>(lParam);
        if (!(pos->flags & SWP_NOZORDER))
            if (HWND box = BlockingBox(wnd)) {
                HWND above = ::GetWindow(wnd, GW_HWNDPREV);
                if (above != box)
                    ::SetWindowPos(box, above ? above : HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
            }
        break;
    }
    case WM_GETMINMAXINFO:
        // The user's sizing stops at the form's smallest client area.
        if (TForm* form = FormOf(wnd)) {
            const SIZE client = TFormAccess::MinClient(form);
            if (client.cx > 0 || client.cy > 0) {
                const SIZE frame = FrameSize(wnd, client, win32::DpiOf(wnd));
                auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
                info->ptMinTrackSize.x = std::max<LONG>(info->ptMinTrackSize.x, frame.cx);
                info->ptMinTrackSize.y = std::max<LONG>(info->ptMinTrackSize.y, frame.cy);
                return 0;
            }
        }
        break;
    case WM_GETDPISCALEDSIZE:
        // The size the form will take at the new DPI, so that the rectangle
        // the system then suggests fits it.
        if (TForm* form = FormOf(wnd)) {
            *reinterpret_cast<SIZE*>(lParam) = FrameSize(*form->Handle(), int(wParam));
            return TRUE;
        }
        break;
    case WM_DPICHANGED:
        if (TForm* form = FormOf(wnd)) {
            ChangeDpi(form, HIWORD(wParam), *reinterpret_cast<const RECT*>(lParam));
            return 0;
        }
        break;
    default:
        break;
    }
    return ::DefWindowProcW(wnd, msg, wParam, lParam);
}

std::unique_ptr<TControlHandle> MakeFormHandle() {
    static const ATOM registered = [] {
        WNDCLASSEXW cls{};
        cls.cbSize = sizeof(cls);
        cls.lpfnWndProc = FormProc;
        cls.hInstance = ::GetModuleHandleW(nullptr);
        cls.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
        cls.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        cls.lpszClassName = kFormClass;
        // The program's icon is the first icon resource.
        cls.hIcon = ::LoadIconW(cls.hInstance, MAKEINTRESOURCEW(1));
        return ::RegisterClassExW(&cls);
    }();
    (void)registered;
    auto handle = std::make_unique<TControlHandle>();
    handle->Wnd = ::CreateWindowExW(WS_EX_CONTROLPARENT, kFormClass, L"", kSizeableStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                                    400, 300, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    ::SetPropW(handle->Wnd, win32::kDialogNavigation, reinterpret_cast<HANDLE>(1));
    const UINT dpi = ::GetDpiForWindow(handle->Wnd);
    handle->Dpi = dpi ? int(dpi) : win32::DpiOf(nullptr);
    RECT client{};
    ::GetClientRect(handle->Wnd, &client);
    handle->Width = ::MulDiv(client.right, 96, handle->Dpi);
    handle->Height = ::MulDiv(client.bottom, 96, handle->Dpi);
    return handle;
}

HWND Wnd(const TForm* form) {
    return win32::WindowOf(form);
}

RECT ClientRect(const TForm* form) {
    RECT r{};
    ::GetClientRect(Wnd(form), &r);
    return r;
}

RECT WindowRect(const TForm* form) {
    RECT r{};
    ::GetWindowRect(Wnd(form), &r);
    return r;
}

} // namespace

// ---- TForm ----

TForm::TForm(TComponent* owner)
    : TWinControl(owner, MakeFormHandle()),
      Caption([this] { return win32::WindowText(Wnd(this)); },
              [this](const String& v) { ::SetWindowTextW(Wnd(this), win32::ToUtf16(v).c_str()); }),
      ClientWidth([this] { return win32::Unscale(Wnd(this), ClientRect(this).right); },
                  [this](const int& v) { ResizeClient(v, ClientHeight); }),
      ClientHeight([this] { return win32::Unscale(Wnd(this), ClientRect(this).bottom); },
                   [this](const int& v) { ResizeClient(ClientWidth, v); }),
      BorderStyle([this] { return FBorderStyle; },
                  [this](const TFormBorderStyle& v) {
                      FBorderStyle = v;
                      ApplyBorderStyle();
                  }) {
    win32::KeyPreview = PreviewKey;
    ApplyBorderStyle();
}

void TForm::AppendSystemMenuItem(std::size_t index, const String& caption) {
    HMENU menu = ::GetSystemMenu(Wnd(this), FALSE);
    if (index == 0)
        ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuW(menu, MF_STRING, UINT_PTR((index + 1) * kSystemMenuItemStep), win32::ToUtf16(caption).c_str());
}

void TForm::ApplyBorderStyle() {
    HWND wnd = Wnd(this);
    const int width = ClientWidth, height = ClientHeight;
    LONG_PTR style = ::GetWindowLongPtrW(wnd, GWL_STYLE) & ~LONG_PTR(kSizeableStyle);
    LONG_PTR exStyle = ::GetWindowLongPtrW(wnd, GWL_EXSTYLE) & ~LONG_PTR(WS_EX_DLGMODALFRAME);
    if (FBorderStyle == bsDialog) {
        style |= kDialogStyle;
        exStyle |= WS_EX_DLGMODALFRAME;
    } else {
        style |= kSizeableStyle;
    }
    ::SetWindowLongPtrW(wnd, GWL_STYLE, style);
    ::SetWindowLongPtrW(wnd, GWL_EXSTYLE, exStyle);
    ::SetWindowPos(wnd, nullptr, 0, 0, 0, 0,
                   SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    ResizeClient(width, height);
}

void TForm::Show() {
    ::ShowWindow(Wnd(this), SW_SHOWNORMAL);
    ::UpdateWindow(Wnd(this));
}

void TForm::Close() {
    ::ShowWindow(Wnd(this), SW_HIDE);
    Closed();
}

void TForm::ShowNormalAndActivate() {
    HWND wnd = Wnd(this);
    ::ShowWindow(wnd, SW_SHOWNORMAL);
    ::SetForegroundWindow(wnd);
    ::SetActiveWindow(wnd);
}

void TForm::SetBounds(int left, int top, int width, int height) {
    // A form's bounds are its outer frame in screen pixels.
    ::SetWindowPos(Wnd(this), nullptr, left, top, std::max(0, width), std::max(0, height),
                   SWP_NOZORDER | SWP_NOACTIVATE);
}

void TForm::SetMinClientSize(int width, int height) {
    FMinClientWidth = std::max(0, width);
    FMinClientHeight = std::max(0, height);
}

void TForm::ResizeClient(int width, int height) {
    HWND wnd = Wnd(this);
    // Kept as designed: another DPI lays out this size again.
    Handle()->Width = width;
    Handle()->Height = height;
    const SIZE size = FrameSize(*Handle(), win32::DpiOf(wnd));
    ::SetWindowPos(wnd, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

int TForm::GetLeft() const {
    return WindowRect(this).left;
}
int TForm::GetTop() const {
    return WindowRect(this).top;
}
int TForm::GetWidth() const {
    const RECT r = WindowRect(this);
    return r.right - r.left;
}
int TForm::GetHeight() const {
    const RECT r = WindowRect(this);
    return r.bottom - r.top;
}

// ---- TApplication ----

struct TApplicationHandle {
    bool Initialized = false;
    bool MainFormClosed = false;
};

std::unique_ptr<TApplicationHandle, TApplication::HandleDelete> TApplication::NewHandle() {
    return std::unique_ptr<TApplicationHandle, HandleDelete>(new TApplicationHandle);
}

void TApplication::HandleDelete::operator()(TApplicationHandle* handle) const {
    delete handle;
}

void TApplication::Initialize() {
    if (FHandle->Initialized)
        return;
    FHandle->Initialized = true;
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_STANDARD_CLASSES};
    ::InitCommonControlsEx(&controls);
}

void TApplication::Run() {
    if (!FMainForm)
        return;
    FHandle->MainFormClosed = false;
    FMainForm->Show();
    ::SetForegroundWindow(win32::WindowOf(FMainForm));
    while (!FHandle->MainFormClosed && FMainForm)
        win32::WaitOnce(nullptr, INFINITE);
}

void TApplication::MainFormClosed() {
    FHandle->MainFormClosed = true;
}

void TApplication::Finalize() {
    DestroyForms();
}

// ---- TScreen ----

TScreen::TScreen()
    : Width([] { return ::GetSystemMetrics(SM_CXSCREEN); }), Height([] { return ::GetSystemMetrics(SM_CYSCREEN); }) {}

} // namespace vcl
