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

// A point of the screen outside `window`, for the pointer.
POINT OffWindow(HWND window) {
    RECT rect{};
    ::GetWindowRect(window, &rect);
    const int width = ::GetSystemMetrics(SM_CXSCREEN), height = ::GetSystemMetrics(SM_CYSCREEN);
    for (POINT at : {POINT{width - 20, height - 20}, POINT{20, height - 20}, POINT{width - 20, 20}, POINT{20, 20}})
        if (!::PtInRect(&rect, at))
            return at;
    return {width - 1, height - 1};
}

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
    PointerTo(OffWindow(window));
    ::Sleep(2000); // settled after start-up
    Row row{CpuShare(anchor, exe, seconds), wineserverShare};
    Close(anchor, window);
    return row;
}

void Print(const char* what, const Row& row, const Row& anchor, const Row& anchorSerial) {
    std::printf("  %-50s %6.2f %%", what, row.Share);
    if (wineserver)
        std::printf("   wineserver %5.2f %%", row.Server);
    if (&row != &anchor && anchor.Share > 0)
        std::printf("   %4.1f x the anchor", row.Share / anchor.Share);
    if (&row != &anchor && &row != &anchorSerial && anchorSerial.Share > 0)
        std::printf(", %4.1f x with exchanges", row.Share / anchorSerial.Share);
    std::printf("\n");
}

// Where the pointer rests while QM5 Demo measures.
enum Resting { OnStartButton, OnBackground, OnValueField, OffTheWindow, RestingCount };
const char* const kResting[RestingCount] = {
    "QM5 Demo measuring, pointer on 計測開始 (clicked)",
    "QM5 Demo measuring, pointer on the background",
    "QM5 Demo measuring, pointer on the value field",
    "QM5 Demo measuring, pointer off the window",
};

// A point of the form's background: inside it, on no control.
POINT Background(HWND form) {
    RECT client{};
    ::GetClientRect(form, &client);
    for (int y = client.bottom - 3; y > 0; y -= 5)
        for (int x = 3; x < client.right; x += 5) {
            POINT at{x, y};
            if (::ChildWindowFromPointEx(form, at, CWP_SKIPINVISIBLE) == form) {
                ::ClientToScreen(form, &at);
                return at;
            }
        }
    return MiddleOf(form);
}

// QM5 Demo started with `arguments`, driven with real input: connected and
// idle, then measuring with peak hold with the pointer resting in turn where
// a user leaves it (`positions` of them); false when it did not get there or
// did not end cleanly.
bool MeasureProgram(const std::wstring& arguments, int seconds, int positions, Row& idle, Row (&measuring)[RestingCount]) {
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
    // A starved machine may let an exchange of the check time out: tried again.
    const std::string connected = "QM5 ユニット接続確認できました : 1.00";
    for (int attempt = 0; attempt < 3 && Text(Control(form, "EditStatus")) != connected; ++attempt) {
        RealClick(Control(form, "CheckBtn"));
        HWND box = nullptr;
        WaitFor([&] {
            box = MessageBoxOf(program.Info.dwProcessId, "QM5 Demo");
            return box || Text(Control(form, "EditStatus")) == connected;
        });
        if (box)
            DismissBox(box);
    }
    if (!statusBecomes(connected)) {
        std::fprintf(stderr, "cpu_bench: no unit on COM3 (%s)\n", Text(Control(form, "EditStatus")).c_str());
        return false;
    }
    PointerTo(OffWindow(form));
    ::Sleep(1000);
    idle = {CpuShare(program, exe, std::min(seconds, 10)), wineserverShare};
    RealClick(Control(form, "ButtonPeakHoldON"));
    statusBecomes("ピークホールド開始");
    RealClick(Control(form, "ButtonStart"));
    if (!statusBecomes("計測開始...")) {
        std::fprintf(stderr, "cpu_bench: measuring did not start (%s)\n", Text(Control(form, "EditStatus")).c_str());
        return false;
    }
    const POINT rest[RestingCount] = {MiddleOf(Control(form, "ButtonStart")), Background(form),
                                      MiddleOf(Control(form, "EditMain")), OffWindow(form)};
    for (int i = 0; i < positions; ++i) {
        if (i > 0)
            PointerTo(rest[i]);
        ::Sleep(2000);
        measuring[i] = {CpuShare(program, exe, seconds), wineserverShare};
        if (Text(Control(form, "ButtonStart")) != "計測停止") {
            // A starved machine let an exchange time out: the rest is no measuring.
            std::printf("  (measuring stopped with the pointer at row %d: %s)\n", i + 1,
                        Text(Control(form, "EditStatus")).c_str());
            break;
        }
    }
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
    bool withLog = false, slowUnit = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--log") == 0)
            withLog = true;
        else if (std::strcmp(argv[i], "--slow-unit") == 0)
            slowUnit = true;
    }
    if (UnderWine())
        wineserver = WineserverPid();

    // With a slow unit what counts is the wait for its replies, beside the
    // anchor's same three exchanges; the pointer stays on the button.
    const Row anchor = Anchor(L"", seconds);
    const Row anchorSerial = Anchor(L"--serial COM3", seconds);

    Row idle, measuring[RestingCount], idleLogged, measuringLogged[RestingCount];
    const int positions = slowUnit ? 1 : RestingCount;
    bool ok = MeasureProgram(L"", seconds, positions, idle, measuring);
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    const std::wstring record = std::wstring(temp) + L"qm5 cpu_bench record.csv";
    if (ok && withLog)
        ok = MeasureProgram(L"--log \"" + record + L"\"", seconds, 1, idleLogged, measuringLogged);

    std::printf("CPU of a core, measured from outside over %d s each (idle: %d s)%s\n", seconds,
                std::min(seconds, 10), slowUnit ? ", the unit answering late" : "");
    Print("anchor: 3 EDIT texts 5 times a second", anchor, anchor, anchorSerial);
    Print("anchor with 3 plain exchanges on COM3 a tick", anchorSerial, anchor, anchorSerial);
    Print("QM5 Demo connected, idle", idle, anchor, anchorSerial);
    for (int i = 0; i < positions; ++i)
        Print(kResting[i], measuring[i], anchor, anchorSerial);
    if (withLog) {
        Print("QM5 Demo measuring, --log", measuringLogged[0], anchor, anchorSerial);
        if (measuring[0].Share > 0)
            std::printf("  --log: %.2f x the CPU of the run without\n", measuringLogged[0].Share / measuring[0].Share);
        ::DeleteFileW(record.c_str());
    }
    return ok ? 0 : 1;
}
