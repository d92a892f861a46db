// The real qm5-demo.exe keeps measuring while the system runs a loop of its
// own: the window dragged by its title bar, the system menu held open. The
// input is real: xdotool on the X display Wine draws on, and Wine runs its
// own modal loops for an unmanaged window as Windows does. What the unit saw
// comes from the simulator's log (QM5_SIM_LOG, from scripts/test-windows.sh).
//
// The simulator answers 30 ms late, as a unit behind a USB adapter or a
// network port may, and the press comes the moment a tick has sent its "M":
// while the tick waits for the reply. The loop the press opens must not run
// inside that tick, or every later tick is dropped until the loop ends.
#include <gtest/gtest.h>

#include "WindowDriver.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace drive;

// The simulator's log as it grows: the seconds stamps of the "M" it answered.
class SimulatorLog {
public:
    explicit SimulatorLog(std::wstring path) : path_(std::move(path)) {}
    std::string Read() const {
        HANDLE file = ::CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return {};
        std::string all;
        char buffer[65536];
        DWORD got = 0;
        while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
            all.append(buffer, got);
        ::CloseHandle(file);
        return all;
    }
    std::size_t Size() const {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        return ::GetFileAttributesExW(path_.c_str(), GetFileExInfoStandard, &data) ? data.nFileSizeLow : 0;
    }
    // Lines like: qm5sim: [    12.345] "M\r" -> "+12.345\r"
    std::vector<double> MeasureStamps(std::size_t from, std::size_t to) const {
        const std::string text = Read().substr(0, to);
        std::vector<double> stamps;
        for (std::size_t at = text.find("] \"M\\r\" ->", from); at != std::string::npos;
             at = text.find("] \"M\\r\" ->", at + 1)) {
            const std::size_t open = text.rfind('[', at);
            if (open != std::string::npos)
                stamps.push_back(std::atof(text.c_str() + open + 1));
        }
        return stamps;
    }

private:
    std::wstring path_;
};

// The reply delay the simulator was started with, from its log ("after N
// ms" on each answer); 0 when it answers at once.
int ReplyDelayMs(const std::string& log) {
    const std::size_t at = log.find("\" after ");
    return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + std::strlen("\" after "));
}

// A Windows path as the Linux side sees it; empty when Wine cannot tell.
std::string UnixPath(const std::wstring& path) {
    using Convert = char*(CDECL*)(LPCWSTR);
    const auto convert = reinterpret_cast<Convert>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    char* unix = convert ? convert(path.c_str()) : nullptr;
    if (!unix)
        return {};
    std::string converted(unix);
    ::HeapFree(::GetProcessHeap(), 0, unix);
    return converted;
}

// Starts xdotool (a Linux program, which Wine starts as it starts its own).
// With `afterMeasureIn`, a Linux shell starts it the moment the simulator
// logs the next "M" it received, while the tick that sent it waits for the
// reply; without one within 5 s (the measuring ended) it gives up.
struct Xdotool {
    PROCESS_INFORMATION Info{};
    bool Start(const std::string& commands, const std::string& afterMeasureIn = {}) {
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        std::wstring line = L"Z:\\usr\\bin\\xdotool " + ToUtf16(commands);
        if (!afterMeasureIn.empty())
            line = L"Z:\\usr\\bin\\bash -c \"grep -m1 -qF 'M\\r' < <(exec timeout 5 tail -n0 -F '" +
                   ToUtf16(afterMeasureIn) + L"') && exec /usr/bin/xdotool " + ToUtf16(commands) + L"\"";
        return ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &Info) !=
               FALSE;
    }
    ~Xdotool() {
        if (Info.hProcess) {
            ::CloseHandle(Info.hProcess);
            ::CloseHandle(Info.hThread);
        }
    }
};

// What one system loop did to the measuring.
struct Observed {
    DWORD LoopMs = 0;           // how long the program's thread was in the loop
    std::vector<double> Stamps; // the unit's "M" during the loop, seconds
    int ValueChanges = 0;
    bool WindowMoved = false;
};

class ModalLoop : public ::testing::Test {
protected:
    void SetUp() override {
        const char* logPath = std::getenv("QM5_SIM_LOG");
        if (!logPath || !*logPath)
            GTEST_SKIP() << "run by scripts/test-windows.sh, which keeps the simulator's log";
        log_ = std::make_unique<SimulatorLog>(ToUtf16(logPath));
        unixLog_ = UnixPath(ToUtf16(logPath));
        ASSERT_FALSE(unixLog_.empty()) << "Wine does not tell where the simulator's log is";
        ASSERT_TRUE(program_.Start());
        form_ = MainWindow(program_);
        ASSERT_TRUE(form_) << "the window did not come up";
        StartMeasuring();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(WaitFor([&] { return ReplyDelayMs(log_->Read()) > 0; }))
            << "the simulator must answer late (scripts/test-windows.sh starts it with --delay 30)";
        EXPECT_EQ(ReplyDelayMs(log_->Read()), 30);
    }
    void TearDown() override {
        if (form_) {
            // A loop that a failed test left open: the button let go, the menu closed.
            if (InLoop(GUI_INMOVESIZE | GUI_INMENUMODE)) {
                Xdotool release;
                release.Start("mouseup 1");
                ::PostMessageW(form_, WM_CANCELMODE, 0, 0);
                WaitFor([&] { return !InLoop(GUI_INMOVESIZE | GUI_INMENUMODE); }, 5000);
            }
            Click(Control(form_, "QuitBtn"));
            EXPECT_EQ(program_.Wait(10000), 0u);
        }
    }
    // Connects to the unit and starts measuring.
    void StartMeasuring() {
        // A starved machine may let an exchange of the check time out; that
        // is not what this test is about, so the check is tried again.
        const std::string connected = "QM5 ユニット接続確認できました : 1.00";
        for (int attempt = 0; attempt < 3 && Text(Control(form_, "EditStatus")) != connected; ++attempt) {
            Click(Control(form_, "CheckBtn"));
            HWND box = nullptr;
            WaitFor([&] {
                box = MessageBoxOf(program_.Info.dwProcessId, "QM5 Demo");
                return box || Text(Control(form_, "EditStatus")) == connected;
            });
            if (box)
                DismissBox(box);
        }
        ASSERT_TRUE(StatusBecomes(connected)) << Text(Control(form_, "EditStatus"));
        Click(Control(form_, "ButtonStart"));
        ASSERT_TRUE(StatusBecomes(kMeasuring));
    }
    bool StatusBecomes(const std::string& expected) {
        return WaitFor([&] { return Text(Control(form_, "EditStatus")) == expected; });
    }
    // A point of the title bar, in screen coordinates.
    POINT Caption() const {
        RECT frame{};
        ::GetWindowRect(form_, &frame);
        POINT at{(frame.left + frame.right) / 2, frame.top};
        for (; at.y < frame.bottom; ++at.y) {
            DWORD_PTR hit = 0;
            ::SendMessageTimeoutW(form_, WM_NCHITTEST, 0, MAKELPARAM(at.x, at.y), SMTO_ABORTIFHUNG, 5000, &hit);
            if (hit == HTCAPTION)
                break;
        }
        return at;
    }
    bool InLoop(DWORD flag) const {
        GUITHREADINFO info{};
        info.cbSize = sizeof(info);
        return ::GetGUIThreadInfo(::GetWindowThreadProcessId(form_, nullptr), &info) && (info.flags & flag);
    }
    // Runs `commands`, begun the moment a tick has sent its "M", and watches
    // the program while its thread is in the loop that `flag` names.
    Observed Watch(const std::string& commands, DWORD flag) {
        Observed seen;
        RECT before{};
        ::GetWindowRect(form_, &before);
        HWND value = Control(form_, "EditMain");
        std::string last = Text(value);
        Xdotool input;
        EXPECT_TRUE(input.Start(commands, unixLog_));
        // Wine starts a Linux program on its own: its handle tells nothing of
        // when it ends, so the loop's start and end are watched instead.
        std::size_t from = 0, to = 0;
        DWORD entered = 0, left = 0;
        if (WaitFor([&] { return InLoop(flag); })) {
            entered = ::GetTickCount();
            from = log_->Size();
            WaitFor(
                [&] {
                    if (!InLoop(flag))
                        return true;
                    left = ::GetTickCount();
                    to = log_->Size();
                    const std::string now = Text(value);
                    seen.ValueChanges += now != last;
                    last = now;
                    return false;
                },
                30000);
        }
        RECT after{};
        ::GetWindowRect(form_, &after);
        seen.WindowMoved = after.left != before.left || after.top != before.top;
        seen.LoopMs = left - entered;
        if (entered)
            seen.Stamps = log_->MeasureStamps(from, to);
        return seen;
    }
    // Watch() with the commands that `input` makes for the window where it
    // is now. An exchange that a starved machine let time out ends the
    // measuring (the unit answers 30 ms late, the limit is 50 ms); that is
    // not what this test is about, so the loop is tried again.
    Observed WatchMeasuring(const std::function<std::string()>& input, DWORD flag) {
        Observed seen;
        for (int attempt = 0; attempt < 5; ++attempt) {
            seen = Watch(input(), flag);
            const std::string status = Text(Control(form_, "EditStatus"));
            if (status == kMeasuring)
                break;
            std::printf("the measuring ended (%s); the loop is tried again\n", status.c_str());
            StartMeasuring();
        }
        return seen;
    }
    // The unit's readings in the first three seconds of the loop.
    static int InThreeSeconds(const std::vector<double>& stamps) {
        return int(std::count_if(stamps.begin(), stamps.end(), [&](double s) { return s < stamps.front() + 3.0; }));
    }
    // Readings all through the loop, not only in some three seconds of it:
    // at most a tenth of the ticks that fell in it missing.
    static bool CoversTheLoop(const Observed& seen) {
        return seen.Stamps.size() * 10 >= std::size_t(seen.LoopMs / 200) * 9;
    }
    static void Report(const char* loop, const std::vector<double>& stamps) {
        std::vector<double> periods;
        for (std::size_t i = 1; i < stamps.size(); ++i)
            periods.push_back((stamps[i] - stamps[i - 1]) * 1000);
        if (periods.empty())
            return;
        std::sort(periods.begin(), periods.end());
        std::printf(
            "%s: %d readings in the first 3 s; %zu periods, median %.1f ms, shortest %.1f ms, longest %.1f ms\n", loop,
            InThreeSeconds(stamps), periods.size(), periods[periods.size() / 2], periods.front(), periods.back());
    }

    static constexpr const char* kMeasuring = "計測開始...";
    std::unique_ptr<SimulatorLog> log_;
    std::string unixLog_;
    ProgramProcess program_;
    HWND form_ = nullptr;
};

TEST_F(ModalLoop, MeasuringGoesOnWhileTheWindowIsDraggedByItsTitleBar) {
    // Pressed on the title bar, moved a little every 0.3 s for about 5 s.
    const Observed seen = WatchMeasuring(
        [&] {
            const POINT at = Caption();
            std::string drag = "mousemove " + std::to_string(at.x) + " " + std::to_string(at.y) + " mousedown 1";
            for (int step = 1; step <= 16; ++step)
                drag +=
                    " sleep 0.3 mousemove " + std::to_string(at.x + 4 * step) + " " + std::to_string(at.y + 3 * step);
            return drag + " mouseup 1";
        },
        GUI_INMOVESIZE);
    ASSERT_GE(seen.LoopMs, 3300u) << "the move loop did not hold (Wine manages the window?)";
    EXPECT_TRUE(seen.WindowMoved);
    Report("dragged", seen.Stamps);
    ASSERT_FALSE(seen.Stamps.empty()) << "no reading while the window was dragged";
    EXPECT_GE(InThreeSeconds(seen.Stamps), 14);
    EXPECT_TRUE(CoversTheLoop(seen)) << seen.Stamps.size() << " readings in " << seen.LoopMs << " ms";
    EXPECT_GE(seen.ValueChanges, 5);
}

TEST_F(ModalLoop, MeasuringGoesOnWhileTheSystemMenuIsOpen) {
    const POINT at = Caption();
    // Each opens the system menu's loop, or the menu mode a lone Alt enters;
    // it stays about 5 s, and Escape ends it (the menu opened from the keys
    // goes back to the menu mode at the first).
    const struct {
        const char* Name;
        std::string Input;
        std::string End;
    } cases[] = {
        {"a right click on the title bar",
         "mousemove " + std::to_string(at.x) + " " + std::to_string(at.y) + " click 3", "key Escape"},
        {"Alt+Space", "key alt+space", "key Escape sleep 0.2 key Escape"},
        {"a lone Alt", "key alt", "key Escape"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const Observed seen = WatchMeasuring([&] { return c.Input + " sleep 5 " + c.End; }, GUI_INMENUMODE);
        ASSERT_GE(seen.LoopMs, 3300u) << "the menu loop did not hold";
        Report(c.Name, seen.Stamps);
        if (seen.Stamps.empty()) {
            ADD_FAILURE() << "no reading while the menu loop ran";
            continue;
        }
        EXPECT_GE(InThreeSeconds(seen.Stamps), 14);
        EXPECT_TRUE(CoversTheLoop(seen)) << seen.Stamps.size() << " readings in " << seen.LoopMs << " ms";
        EXPECT_GE(seen.ValueChanges, 5);
        ASSERT_TRUE(WaitFor([&] { return !InLoop(GUI_INMENUMODE); })) << "Escape did not end the menu loop";
    }
}

} // namespace
