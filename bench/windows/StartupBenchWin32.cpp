// Time from starting qm5-demo.exe to its window shown, and the program's
// working set then; measured from outside, as a user starts it.
//
//   startup_bench.exe [--runs N]
#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

double NowMs() {
    LARGE_INTEGER f{}, now{};
    ::QueryPerformanceFrequency(&f);
    ::QueryPerformanceCounter(&now);
    return double(now.QuadPart) * 1000.0 / double(f.QuadPart);
}

struct Search {
    DWORD Pid;
    HWND Found = nullptr;
};

BOOL CALLBACK FindShown(HWND wnd, LPARAM param) {
    auto* search = reinterpret_cast<Search*>(param);
    DWORD pid = 0;
    ::GetWindowThreadProcessId(wnd, &pid);
    wchar_t title[32] = {};
    ::GetWindowTextW(wnd, title, 32);
    // A process can own several top-level windows, so owner, visibility and exact title must all
    // match.
    if (pid == search->Pid && ::IsWindowVisible(wnd) && std::wcscmp(title, L"QM5 Demo") == 0) {
        search->Found = wnd;
        // FALSE ends the enumeration at the match.
        return FALSE;
    }
    return TRUE;
}

} // namespace

int main(int argc, char** argv) {
    int runs = 3;
    // The bound means a value follows the option, so a trailing --runs is ignored. Text that is no
    // number reads as 0 and becomes one run.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::max(1, std::atoi(argv[i + 1]));
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self);
    // The first cut drops the program's own name, the second its folder but keeps the backslash:
    // C:\b\bench\startup_bench.exe gives C:\b\bench, then C:\b\, then C:\b\qm5-demo.exe.
    path.resize(path.find_last_of(L"\\/"));
    path.resize(path.find_last_of(L"\\/") + 1);
    path += L"qm5-demo.exe";

    for (int run = 0; run < runs; ++run) {
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        const double start = NowMs();
        if (!::CreateProcessW(path.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
            return 1;
        Search search{info.dwProcessId};
        while (!search.Found && NowMs() - start < 30000) {
            ::EnumWindows(FindShown, reinterpret_cast<LPARAM>(&search));
            if (!search.Found)
                ::Sleep(2);
        }
        // Taken before the settling sleep, so that half second is not in the printed time. The 2
        // ms sleep between polls limits how finely it is measured.
        const double shown = NowMs() - start;
        ::Sleep(500); // settled
        PROCESS_MEMORY_COUNTERS memory{};
        memory.cb = sizeof(memory);
        ::GetProcessMemoryInfo(info.hProcess, &memory, sizeof(memory));
        std::printf("start to window shown %.0f ms, working set %zu KiB\n", shown,
                    std::size_t(memory.WorkingSetSize / 1024));
        if (search.Found)
            ::PostMessageW(search.Found, WM_CLOSE, 0, 0);
        // Waiting keeps a closing instance from overlapping the next start. Without a window no
        // WM_CLOSE is posted, and a process that does not end by itself is stopped after ten
        // seconds.
        if (::WaitForSingleObject(info.hProcess, 10000) != WAIT_OBJECT_0)
            ::TerminateProcess(info.hProcess, 1);
        ::CloseHandle(info.hProcess);
        ::CloseHandle(info.hThread);
    }
    return 0;
}
