// The anchor of the CPU benchmark: a bare Win32 program that does no more
// than a measuring window must show, so that what QM5 Demo uses beyond it
// can be told apart from what Wine and the display cost anyway. It sets the
// texts of three EDIT controls five times a second on SetTimer.
//
//   anchor.exe [--serial COMn]
//
// With --serial it also exchanges "M", "PP" and "PM" with the unit on that
// port at each tick, with blocking reads, as plainly as the serial API
// allows: the least a measuring program pays for Wine's serial emulation.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

HWND edits[3];
HANDLE port = INVALID_HANDLE_VALUE;
int ticks = 0;

// Sends a command line and reads the 8-byte reply; blocks for at most the
// read limit set at opening.
bool Exchange(const char* command, char* reply) {
    char line[4];
    std::snprintf(line, sizeof(line), "%s\r", command);
    DWORD done = 0;
    ::PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR);
    if (!::WriteFile(port, line, DWORD(std::strlen(line)), &done, nullptr))
        return false;
    if (!::ReadFile(port, reply, 8, &done, nullptr) || done != 8)
        return false;
    reply[7] = '\0';
    return true;
}

void OnTick() {
    ++ticks;
    static const char* const commands[3] = {"M", "PP", "PM"};
    for (int i = 0; i < 3; ++i) {
        char text[16];
        if (port == INVALID_HANDLE_VALUE)
            std::snprintf(text, sizeof(text), "%+07.3f", (ticks * (i + 3) % 2000) / 100.0 - 10.0);
        else if (!Exchange(commands[i], text))
            std::strcpy(text, "---");
        ::SetWindowTextA(edits[i], text);
    }
}

LRESULT CALLBACK WindowProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_TIMER:
        OnTick();
        return 0;
    case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
    default:
        return ::DefWindowProcW(wnd, msg, wParam, lParam);
    }
}

bool OpenPort(const char* name) {
    const std::string path = std::string("\\\\.\\") + name;
    port = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE)
        return false;
    DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    dcb.BaudRate = 115200;
    dcb.fBinary = TRUE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.ByteSize = 8;
    COMMTIMEOUTS timeouts{};
    timeouts.ReadTotalTimeoutConstant = 50;
    timeouts.WriteTotalTimeoutConstant = 10;
    return ::SetCommState(port, &dcb) && ::SetCommTimeouts(port, &timeouts);
}

} // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
    for (int i = 1; i + 1 < __argc; ++i)
        if (std::strcmp(__argv[i], "--serial") == 0 && !OpenPort(__argv[i + 1]))
            return 1;

    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)); // IDC_ARROW
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = L"QM5Anchor";
    ::RegisterClassW(&windowClass);
    HWND window = ::CreateWindowExW(0, L"QM5Anchor", L"QM5 Anchor", WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU,
                                    CW_USEDEFAULT, CW_USEDEFAULT, 320, 160, nullptr, nullptr, instance, nullptr);
    for (int i = 0; i < 3; ++i)
        edits[i] = ::CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"---", WS_CHILD | WS_VISIBLE | ES_READONLY, 10,
                                     10 + 35 * i, 150, 25, window, nullptr, instance, nullptr);
    ::ShowWindow(window, show);
    ::SetTimer(window, 1, 200, nullptr);

    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    if (port != INVALID_HANDLE_VALUE)
        ::CloseHandle(port);
    return 0;
}
