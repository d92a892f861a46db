// The single-instance guard on Windows.
//
// Marker: the named mutex, created in one step with the calling thread as
// its owner. ERROR_ALREADY_EXISTS says another copy made it first, so two
// copies started together never both run; the system drops the mutex with
// the last process that holds a handle to it.
//
// Rendezvous: the application's own top-level window, titled with the
// application title, which a second copy finds by its title. It never shows
// itself: asked to show (ShowWindow with SW_SHOWNORMAL) or brought to the
// front, it shows and activates the main window instead.
//
// The second copy never waits on the first: it reads other processes'
// titles without a message and asks for the show with a posted request, so
// a first copy that hangs cannot keep it from ending.
#include "platform/instance/SingleInstanceWin32.h"
#include "platform/Utf16Win32.h"
#include "platform/instance/SingleInstance.h"

#include <windows.h>

#include <algorithm>

namespace platform {
namespace {

constexpr UINT kShowRequest = WM_APP + 1;

HANDLE FMarker = nullptr;
HWND FWindow = nullptr;
std::function<void()> FOnShowRequest;
bool FRequestPosted = false;

void PostShowRequest(HWND wnd) {
    if (!FRequestPosted)
        FRequestPosted = ::PostMessageW(wnd, kShowRequest, 0, 0) != FALSE;
}

LRESULT CALLBACK ApplicationWindowProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_WINDOWPOSCHANGING: {
        auto* pos = reinterpret_cast<WINDOWPOS*>(lParam);
        if (pos->flags & SWP_SHOWWINDOW) {
            pos->flags &= ~UINT(SWP_SHOWWINDOW); // no stray window on the screen
            PostShowRequest(wnd);
        }
        return 0;
    }
    case WM_SHOWWINDOW:
        if (wParam)
            PostShowRequest(wnd);
        return 0;
    case WM_ACTIVATE:
        if (LOWORD(wParam) != WA_INACTIVE)
            PostShowRequest(wnd);
        return 0;
    case kShowRequest:
        FRequestPosted = false;
        if (FOnShowRequest) {
            // The request is a courtesy; a failure in it is simply lost.
            try {
                std::function<void()> show = FOnShowRequest;
                show();
            } catch (...) {
            }
        }
        return 0;
    default:
        return ::DefWindowProcW(wnd, msg, wParam, lParam);
    }
}

struct TFound {
    std::wstring Title;
    HWND Window = nullptr;
};

BOOL CALLBACK FindOther(HWND wnd, LPARAM param) {
    auto* found = reinterpret_cast<TFound*>(param);
    DWORD process = 0;
    ::GetWindowThreadProcessId(wnd, &process);
    if (process == ::GetCurrentProcessId())
        return TRUE; // a window of this copy does not count
    // For a window of another process GetWindowText reads the title the
    // system keeps and sends nothing; one character more shows a longer one.
    std::wstring title(found->Title.size() + 2, L'\0');
    title.resize(std::size_t(std::max(0, ::GetWindowTextW(wnd, title.data(), int(title.size())))));
    if (title != found->Title)
        return TRUE;
    found->Window = wnd;
    return FALSE;
}

// The top-level window of another process titled `title`, of any class.
HWND FindOtherWindow(const std::string& title) {
    TFound found{platform::ToUtf16(title)};
    ::EnumWindows(FindOther, reinterpret_cast<LPARAM>(&found));
    return found.Window;
}

} // namespace

TInstanceClaim ClaimInstanceMarker(const std::string& name) {
    if (FMarker)
        return TInstanceClaim::First;
    // Default security, an inheritable handle, owned by this thread.
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), nullptr, TRUE};
    HANDLE marker = ::CreateMutexW(&attributes, TRUE, platform::ToUtf16(name).c_str());
    const DWORD error = ::GetLastError();
    if (marker && error == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(marker);
        return TInstanceClaim::OtherRunning;
    }
    if (!marker)
        // Made by a copy that runs with other rights: it is there all the same.
        return error == ERROR_ACCESS_DENIED ? TInstanceClaim::OtherRunning : TInstanceClaim::First;
    FMarker = marker; // held until the process ends
    return TInstanceClaim::First;
}

bool FindRunningCopy(const std::string& title) {
    return FindOtherWindow(title) != nullptr;
}

void ShowRunningCopy(const std::string& title) {
    HWND wnd = FindOtherWindow(title);
    if (!wnd)
        return;
    DWORD process = 0;
    ::GetWindowThreadProcessId(wnd, &process);
    // The running copy may then bring its main window to the front.
    ::AllowSetForegroundWindow(process);
    // Both are carried out by the running copy's thread later; ShowWindow
    // would wait for it.
    ::ShowWindowAsync(wnd, SW_SHOWNORMAL);
    ::SetForegroundWindow(wnd);
}

bool PublishApplicationWindow(const std::string& title, std::function<void()> onShowRequest) {
    if (!FMarker || FWindow)
        return false;
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof(cls);
    cls.lpfnWndProc = ApplicationWindowProc;
    cls.hInstance = ::GetModuleHandleW(nullptr);
    cls.lpszClassName = kApplicationWindowClass;
    cls.hIcon = ::LoadIconW(cls.hInstance, MAKEINTRESOURCEW(1));
    ::RegisterClassExW(&cls);
    // A tool window of no size: not on the taskbar, never visible.
    FWindow = ::CreateWindowExW(WS_EX_TOOLWINDOW, kApplicationWindowClass, platform::ToUtf16(title).c_str(), WS_POPUP,
                                0, 0, 0, 0, nullptr, nullptr, cls.hInstance, nullptr);
    if (!FWindow)
        return false;
    FOnShowRequest = std::move(onShowRequest);
    return true;
}

} // namespace platform
