// Forms, the application object and the screen on Win32. A form is a
// top-level window of its own class; the message loop runs until the main
// form has closed.
#include "platform/vcl/Forms.h"
#include "platform/vcl/Win32Handles.h"

#include <commctrl.h>

#include <algorithm>

namespace vcl {
namespace {

constexpr wchar_t kFormClass[] = L"QM5DemoForm";
constexpr DWORD kSizeableStyle = WS_OVERLAPPEDWINDOW;
constexpr DWORD kDialogStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU;

TForm* FormOf(HWND wnd) {
    return dynamic_cast<TForm*>(win32::ControlOf(wnd));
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
        // The keyboard focus goes to the first tab stop when the form is
        // activated without a control of its own having it.
        if (LOWORD(wParam) != WA_INACTIVE) {
            HWND focus = ::GetFocus();
            if (!focus || ::GetAncestor(focus, GA_ROOT) != wnd)
                if (HWND first = ::GetNextDlgTabItem(wnd, nullptr, FALSE))
                    ::SetFocus(first);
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
      ClientWidth([this] { return win32::Unscale(ClientRect(this).right); },
                  [this](const int& v) { ResizeClient(v, ClientHeight); }),
      ClientHeight([this] { return win32::Unscale(ClientRect(this).bottom); },
                   [this](const int& v) { ResizeClient(ClientWidth, v); }),
      BorderStyle([this] { return FBorderStyle; },
                  [this](const TFormBorderStyle& v) {
                      FBorderStyle = v;
                      ApplyBorderStyle();
                  }) {
    ApplyBorderStyle();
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

void TForm::ResizeClient(int width, int height) {
    HWND wnd = Wnd(this);
    RECT r{0, 0, win32::Scale(width), win32::Scale(height)};
    ::AdjustWindowRectEx(&r, DWORD(::GetWindowLongPtrW(wnd, GWL_STYLE)), FALSE,
                         DWORD(::GetWindowLongPtrW(wnd, GWL_EXSTYLE)));
    ::SetWindowPos(wnd, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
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

TApplication::TApplication()
    : TComponent(nullptr), Title([this] { return FTitle; }, [this](const String& v) { FTitle = v; }),
      FHandle(std::make_unique<TApplicationHandle>()) {}

TApplication::~TApplication() {
    Finalize();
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
