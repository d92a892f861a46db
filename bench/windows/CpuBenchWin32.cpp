// CPU of QM5 Demo measuring with peak hold against the unit on COM3, held
// against the bare anchor program (anchor.exe) in the same setting: each
// runs in turn, is measured from outside over the same span, and the
// program's share is given as a multiple of the anchor's.
//
//   cpu_bench.exe [--seconds N] [--log]    (make bench-windows)
//
// Rows: the anchor; the anchor with three plain exchanges on COM3 per tick
// (what Wine's serial emulation costs at the least); QM5 Demo connected but
// idle; QM5 Demo measuring with peak hold; with --log, measuring again in a
// run started with --log (its record in the temporary folder).
#include "tests/windows/WindowDriver.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

using namespace drive;

namespace {

double NowMs() {
    LARGE_INTEGER f{}, now{};
    ::QueryPerformanceFrequency(&f);
    ::QueryPerformanceCounter(&now);
    return double(now.QuadPart) * 1000.0 / double(f.QuadPart);
}

bool UnderWine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

std::string ReadAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// Under Wine a process's times are only known to the system it runs on:
// the Linux process that carries it, found through Wine's Z: drive by its
// command line (or, for the wineserver, its name and prefix).
int UnixPid(const std::function<bool(const std::string& dir)>& matches) {
    WIN32_FIND_DATAA found;
    HANDLE search = ::FindFirstFileA("Z:\\proc\\*", &found);
    if (search == INVALID_HANDLE_VALUE)
        return 0;
    int pid = 0;
    do {
        const int candidate = std::atoi(found.cFileName);
        if (candidate > 0 && matches("Z:\\proc\\" + std::string(found.cFileName) + "\\"))
            pid = std::max(pid, candidate); // the latest of several
    } while (::FindNextFileA(search, &found));
    ::FindClose(search);
    return pid;
}

int UnixPidOf(const std::wstring& exe) {
    const std::string path = Lower(ToUtf8(exe));
    return UnixPid([&](const std::string& dir) {
        std::string line = ReadAll(dir + "cmdline");
        std::replace(line.begin(), line.end(), '/', '\\');
        return Lower(line).find(path.substr(path.find(':') + 1)) != std::string::npos;
    });
}

int WineserverPid() {
    char prefix[MAX_PATH] = {};
    if (!::GetEnvironmentVariableA("WINEPREFIX", prefix, MAX_PATH))
        return 0;
    const std::string mine = std::string("WINEPREFIX=") + prefix + '\0';
    return UnixPid([&](const std::string& dir) {
        return ReadAll(dir + "comm").rfind("wineserver", 0) == 0 &&
               ReadAll(dir + "environ").find(mine) != std::string::npos;
    });
}

// User and system time of a Linux process, in ms (clock ticks of 10 ms).
double UnixCpuMs(int pid) {
    const std::string stat = ReadAll("Z:\\proc\\" + std::to_string(pid) + "\\stat");
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14)
            ticks += std::atof(field.c_str());
    return ticks * 10.0;
}

double CpuMs(HANDLE process, int unixPid) {
    if (unixPid)
        return UnixCpuMs(unixPid);
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user))
        return 0;
    auto ms = [](const FILETIME& t) { return double((ULONGLONG(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e4; };
    return ms(kernel) + ms(user);
}

int wineserver = 0;
double wineserverShare = 0; // of the last span measured

// Share of a core `program` uses over `seconds`, and the wineserver's meanwhile.
double CpuShare(const ProgramProcess& program, const std::wstring& exe, int seconds) {
    const int unixPid = UnderWine() ? UnixPidOf(exe) : 0;
    const double cpu = CpuMs(program.Info.hProcess, unixPid), server = wineserver ? UnixCpuMs(wineserver) : 0;
    const double start = NowMs();
    ::Sleep(DWORD(seconds) * 1000);
    const double wall = NowMs() - start;
    wineserverShare = wineserver ? 100.0 * (UnixCpuMs(wineserver) - server) / wall : 0;
    return 100.0 * (CpuMs(program.Info.hProcess, unixPid) - cpu) / wall;
}

std::wstring BesideMe(const wchar_t* name) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self);
    path.resize(path.find_last_of(L"\\/") + 1);
    return path + name;
}

void Close(ProgramProcess& program, HWND window) {
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    if (program.Wait(10000) == STILL_ACTIVE)
        std::printf("  (did not end on WM_CLOSE)\n");
}

struct Row {
    double Share = -1;
    double Server = 0;
};

Row Anchor(const std::wstring& arguments, int seconds) {
    ProgramProcess anchor;
    const std::wstring exe = BesideMe(L"anchor.exe");
    if (!anchor.Start(exe, arguments))
        return {};
    HWND window = nullptr;
    WaitFor([&] {
        auto found = TopLevel(anchor.Info.dwProcessId, "QM5 Anchor", true);
        window = found.empty() ? nullptr : found.front();
        return window != nullptr;
    });
    ::Sleep(2000); // settled after start-up
    Row row{CpuShare(anchor, exe, seconds), wineserverShare};
    Close(anchor, window);
    return row;
}

void Print(const char* what, const Row& row, const Row& anchor) {
    std::printf("  %-46s %6.2f %%", what, row.Share);
    if (wineserver)
        std::printf("   wineserver %5.2f %%", row.Server);
    if (&row != &anchor && anchor.Share > 0)
        std::printf("   %.1f x the anchor", row.Share / anchor.Share);
    std::printf("\n");
}

// QM5 Demo started with `arguments`: connected and idle, then measuring with
// peak hold; false when it did not get there or did not end cleanly.
bool MeasureProgram(const std::wstring& arguments, int seconds, Row& idle, Row& measuring) {
    ProgramProcess program;
    const std::wstring exe = ProgramPath();
    if (!program.Start(exe, arguments)) {
        std::fprintf(stderr, "cpu_bench: qm5-demo.exe does not start\n");
        return false;
    }
    HWND form = MainWindow(program);
    auto statusBecomes = [&](const std::string& text) {
        return WaitFor([&] { return Text(Control(form, "EditStatus")) == text; });
    };
    Click(Control(form, "CheckBtn"));
    if (!statusBecomes("QM5 ユニット接続確認できました : 1.00")) {
        std::fprintf(stderr, "cpu_bench: no unit on COM3 (%s)\n", Text(Control(form, "EditStatus")).c_str());
        return false;
    }
    ::Sleep(1000);
    idle = {CpuShare(program, exe, std::min(seconds, 10)), wineserverShare};
    Click(Control(form, "ButtonPeakHoldON"));
    statusBecomes("ピークホールド開始");
    Click(Control(form, "ButtonStart"));
    if (!statusBecomes("計測開始...")) {
        std::fprintf(stderr, "cpu_bench: measuring did not start (%s)\n", Text(Control(form, "EditStatus")).c_str());
        return false;
    }
    ::Sleep(2000);
    measuring = {CpuShare(program, exe, seconds), wineserverShare};
    const bool stillMeasuring = Text(Control(form, "ButtonStart")) == "計測停止";
    Click(Control(form, "QuitBtn"));
    const DWORD code = program.Wait(10000);
    if (!stillMeasuring || code != 0)
        std::printf("  (measuring stopped early or the program did not end cleanly: exit %lu)\n",
                    static_cast<unsigned long>(code));
    return stillMeasuring && code == 0;
}

} // namespace

int main(int argc, char** argv) {
    int seconds = 30;
    bool withLog = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--log") == 0)
            withLog = true;
    }
    if (UnderWine())
        wineserver = WineserverPid();

    const Row anchor = Anchor(L"", seconds);
    const Row anchorSerial = Anchor(L"--serial COM3", seconds);

    Row idle, measuring, idleLogged, measuringLogged;
    bool ok = MeasureProgram(L"", seconds, idle, measuring);
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    const std::wstring record = std::wstring(temp) + L"qm5 cpu_bench record.csv";
    if (ok && withLog)
        ok = MeasureProgram(L"--log \"" + record + L"\"", seconds, idleLogged, measuringLogged);

    std::printf("CPU of a core, measured from outside over %d s each (idle: %d s)\n", seconds, std::min(seconds, 10));
    Print("anchor: 3 EDIT texts 5 times a second", anchor, anchor);
    Print("anchor with 3 plain exchanges on COM3 a tick", anchorSerial, anchor);
    Print("QM5 Demo connected, idle", idle, anchor);
    Print("QM5 Demo measuring with peak hold", measuring, anchor);
    if (withLog) {
        Print("QM5 Demo measuring with peak hold, --log", measuringLogged, anchor);
        if (measuring.Share > 0)
            std::printf("  --log: %.2f x the CPU of the run without\n", measuringLogged.Share / measuring.Share);
        ::DeleteFileW(record.c_str());
    }
    return ok ? 0 : 1;
}
