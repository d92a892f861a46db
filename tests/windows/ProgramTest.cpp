// The real qm5-demo.exe, driven from outside as a user would: it is found by
// its window title, its controls by their names (a window property the
// control layer sets), clicked with BM_CLICK and read with WM_GETTEXT.
// Under Wine the unit simulator is on COM3 (scripts/test-windows.sh).
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace {

std::wstring Wide(const std::string& s) {
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(std::size_t(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
    return w;
}

std::string Narrow(const std::wstring& w) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(std::size_t(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// Polls `done` every 10 ms until it holds; false after `timeoutMs`.
bool WaitFor(const std::function<bool()>& done, DWORD timeoutMs = 10000) {
    const DWORD start = ::GetTickCount();
    while (!done()) {
        if (::GetTickCount() - start > timeoutMs)
            return false;
        ::Sleep(10);
    }
    return true;
}

std::wstring ProgramPath() {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self);
    path.resize(path.find_last_of(L"\\/"));     // tests
    path.resize(path.find_last_of(L"\\/") + 1); // the build folder
    return path + L"qm5-demo.exe";
}

struct TProgram {
    PROCESS_INFORMATION Info{};
    bool Start() {
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        std::wstring path = ProgramPath();
        return ::CreateProcessW(path.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &Info) !=
               FALSE;
    }
    // The exit code, or STILL_ACTIVE when it did not end within `timeoutMs`.
    DWORD Wait(DWORD timeoutMs) {
        DWORD code = STILL_ACTIVE;
        if (::WaitForSingleObject(Info.hProcess, timeoutMs) == WAIT_OBJECT_0)
            ::GetExitCodeProcess(Info.hProcess, &code);
        return code;
    }
    ~TProgram() {
        if (Info.hProcess) {
            if (Wait(0) == STILL_ACTIVE)
                ::TerminateProcess(Info.hProcess, 99);
            ::CloseHandle(Info.hProcess);
            ::CloseHandle(Info.hThread);
        }
    }
};

std::string Text(HWND wnd) {
    wchar_t buffer[512] = {};
    DWORD_PTR length = 0;
    ::SendMessageTimeoutW(wnd, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(buffer), SMTO_ABORTIFHUNG, 5000, &length);
    return Narrow(std::wstring(buffer, length));
}

std::string ClassOf(HWND wnd) {
    wchar_t name[64] = {};
    ::GetClassNameW(wnd, name, 64);
    return Narrow(name);
}

// Top-level windows of a process (or of any, with pid 0) titled `title`.
std::vector<HWND> TopLevel(DWORD pid, const std::string& title, bool visibleOnly) {
    struct TQuery {
        DWORD Pid;
        std::string Title;
        bool Visible;
        std::vector<HWND> Found;
    } query{pid, title, visibleOnly, {}};
    ::EnumWindows(
        [](HWND wnd, LPARAM p) -> BOOL {
            auto* q = reinterpret_cast<TQuery*>(p);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(wnd, &owner);
            if ((q->Pid == 0 || owner == q->Pid) && (!q->Visible || ::IsWindowVisible(wnd)) && Text(wnd) == q->Title)
                q->Found.push_back(wnd);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&query));
    return query.Found;
}

HWND MainWindow(const TProgram& program) {
    HWND found = nullptr;
    WaitFor([&] {
        auto windows = TopLevel(program.Info.dwProcessId, "QM5 Demo", true);
        found = windows.empty() ? nullptr : windows.front();
        return found != nullptr;
    });
    return found;
}

// A control of the window by its name.
HWND Control(HWND form, const std::string& name) {
    struct TQuery {
        std::wstring Name;
        HWND Found = nullptr;
    } query{Wide(name)};
    ::EnumChildWindows(
        form,
        [](HWND wnd, LPARAM p) -> BOOL {
            auto* q = reinterpret_cast<TQuery*>(p);
            const ATOM atom = ATOM(reinterpret_cast<UINT_PTR>(::GetPropW(wnd, L"QM5ControlName")));
            wchar_t name[64] = {};
            if (atom && ::GlobalGetAtomNameW(atom, name, 64) && q->Name == name) {
                q->Found = wnd;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&query));
    return query.Found;
}

void Click(HWND button) {
    ::PostMessageW(button, BM_CLICK, 0, 0);
}

// The program's message box of a process, if one is up.
HWND MessageBoxOf(DWORD pid, const std::string& caption) {
    for (HWND wnd : TopLevel(pid, caption, true))
        if (ClassOf(wnd) == "#32770")
            return wnd;
    return nullptr;
}

std::string BoxText(HWND box) {
    std::string all;
    for (HWND child = ::GetWindow(box, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT))
        if (ClassOf(child) == "Static")
            all += Text(child);
    return all;
}

void DismissBox(HWND box) {
    ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
}

class Program : public ::testing::Test {
protected:
    bool StatusBecomes(const std::string& expected) {
        return WaitFor([&] { return Text(Control(form, "EditStatus")) == expected; });
    }
    TProgram program;
    HWND form = nullptr;
};

TEST_F(Program, ChecksMeasuresSetsTheFrequencyShiftsAndQuits) {
    ASSERT_TRUE(program.Start());
    form = MainWindow(program);
    ASSERT_TRUE(form) << "the window did not come up";
    EXPECT_EQ(Text(Control(form, "EditStatus")), "COM番号を選んで接続確認して下さい");
    EXPECT_EQ(Text(Control(form, "EditCom")), "---");
    EXPECT_EQ(Text(Control(form, "ComboCOM")), "COM3");

    Click(Control(form, "CheckBtn"));
    ASSERT_TRUE(StatusBecomes("QM5 ユニット接続確認できました : 1.00")) << Text(Control(form, "EditStatus"));
    EXPECT_EQ(Text(Control(form, "EditCom")), "COM3 /115.2k baud");

    Click(Control(form, "ButtonPeakHoldON"));
    ASSERT_TRUE(StatusBecomes("ピークホールド開始"));
    HWND start = Control(form, "ButtonStart");
    Click(start);
    ASSERT_TRUE(StatusBecomes("計測開始..."));
    EXPECT_EQ(Text(start), "計測停止");
    // Five readings a second: over three seconds the field changes about 15
    // times (the simulated value carries noise); a busy machine may drop a
    // few ticks, which are never made up.
    HWND value = Control(form, "EditMain");
    std::string last = Text(value);
    int changes = 0;
    const DWORD began = ::GetTickCount();
    while (::GetTickCount() - began < 3000) {
        ::Sleep(20);
        const std::string now = Text(value);
        if (now != last) {
            ++changes;
            last = now;
        }
    }
    EXPECT_GE(changes, 9);
    EXPECT_LE(changes, 17);
    EXPECT_EQ(last.size(), 7u) << last;
    EXPECT_NE(Text(Control(form, "EditMax")), "---");
    EXPECT_NE(Text(Control(form, "EditMin")), "---");
    Click(start);
    ASSERT_TRUE(StatusBecomes("計測停止..."));
    EXPECT_EQ(Text(start), "計測開始");

    Click(Control(form, "ButtonReadSetting"));
    ASSERT_TRUE(StatusBecomes("計測周波数読出し完了 ..."));
    HWND combo = Control(form, "ComboSPS");
    EXPECT_EQ(Text(combo), "100Hz");
    ::SendMessageW(combo, CB_SETCURSEL, 2, 0); // 20Hz
    Click(Control(form, "ButtonWriteSetting"));
    ASSERT_TRUE(StatusBecomes("計測周波数変更完了 ..."));
    ::SendMessageW(combo, CB_SETCURSEL, 0, 0);
    Click(Control(form, "ButtonReadSetting"));
    ASSERT_TRUE(StatusBecomes("計測周波数読出し完了 ..."));
    EXPECT_EQ(Text(combo), "20Hz");

    Click(Control(form, "ButtonShiftON"));
    ASSERT_TRUE(StatusBecomes("ゼロシフト設定"));
    Click(Control(form, "ButtonShiftOFF"));
    ASSERT_TRUE(StatusBecomes("ゼロシフト解除"));

    Click(Control(form, "QuitBtn"));
    EXPECT_EQ(program.Wait(10000), 0u);
}

TEST_F(Program, ASecondCopySaysSoBringsTheFirstBackAndEnds) {
    ASSERT_TRUE(program.Start());
    form = MainWindow(program);
    ASSERT_TRUE(form);
    ::ShowWindow(form, SW_MINIMIZE);
    ASSERT_TRUE(WaitFor([&] { return ::IsIconic(form) != FALSE; }));

    TProgram second;
    ASSERT_TRUE(second.Start());
    HWND box = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (box = MessageBoxOf(second.Info.dwProcessId, "QM5_Demo")) != nullptr; }));
    EXPECT_EQ(BoxText(box), "QM5_Demoはすでに起動しています");
    DismissBox(box);
    EXPECT_EQ(second.Wait(10000), 1u);
    EXPECT_TRUE(WaitFor([&] { return !::IsIconic(form) && ::IsWindowVisible(form); }))
        << "the first copy's window is restored";
    EXPECT_TRUE(TopLevel(0, "QM5_Demo", true).empty()) << "no stray window shows";

    Click(Control(form, "QuitBtn"));
    EXPECT_EQ(program.Wait(10000), 0u);
}

TEST_F(Program, TenStartedTogetherLeaveOne) {
    std::vector<TProgram> copies(10);
    for (TProgram& copy : copies)
        ASSERT_TRUE(copy.Start());
    // Those that lose say so once the winner's window is up; answer them.
    std::vector<DWORD> codes(copies.size(), STILL_ACTIVE);
    auto ended = [&] {
        int running = 0;
        for (std::size_t i = 0; i < copies.size(); ++i) {
            if (codes[i] == STILL_ACTIVE)
                codes[i] = copies[i].Wait(0);
            if (codes[i] == STILL_ACTIVE) {
                ++running;
                if (HWND box = MessageBoxOf(copies[i].Info.dwProcessId, "QM5_Demo"))
                    DismissBox(box);
            }
        }
        return running == 1;
    };
    ASSERT_TRUE(WaitFor(ended, 30000));
    int ones = 0;
    TProgram* winner = nullptr;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        if (codes[i] == 1)
            ++ones;
        if (codes[i] == STILL_ACTIVE)
            winner = &copies[i];
    }
    EXPECT_EQ(ones, 9);
    ASSERT_TRUE(winner);
    form = MainWindow(*winner);
    ASSERT_TRUE(form);
    Click(Control(form, "QuitBtn"));
    EXPECT_EQ(winner->Wait(10000), 0u);
}

} // namespace
