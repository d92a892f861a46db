// The built qm5ctl.exe as a child process, run under Wine against the unit
// simulator on COM3 (scripts/test-windows.sh): the connection check, a log
// and its plot in a folder with a Japanese name, a port that does not exist,
// wrong usage and the self-test. Its output goes to files; the waits only
// bound a hang.
#include "FakeRfc2217.h"
#include "Lines.h"
#include "ProgramRun.h"
#include "ProgramRunWin32.h"
#include "SelfTestReport.h"
#include "WholeFile.h"

#include <gtest/gtest.h>

#include <windows.h>

#include "platform/Utf16Win32.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using platform::ToUtf8;

fs::path BuildFolder() {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    return fs::path(self).parent_path().parent_path(); // tests\ is in the build folder
}

std::string ReadFile(const fs::path& path) {
    return rig::ReadWholeFile(path);
}

std::vector<std::string> Lines(const std::string& text) {
    return rig::Lines(text, rig::LineEnds::CrLf);
}

// A folder of its own under the temporary folder, with a name in Japanese
// and a space in it, removed at the end.
struct JapaneseFolder {
    fs::path Path;
    JapaneseFolder() {
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        Path = fs::path(temp) / (L"qm5ctl 計測ログ " + std::to_wstring(::GetCurrentProcessId()));
        std::error_code ignored;
        fs::remove_all(Path, ignored);
        fs::create_directories(Path);
    }
    ~JapaneseFolder() {
        std::error_code ignored;
        fs::remove_all(Path, ignored);
    }
};

struct Result {
    DWORD Code = STILL_ACTIVE;
    std::string Out, Err;
};

// Runs qm5ctl.exe with `args` (each quoted), its standard output and error
// into files in `folder`. A run that does not end within a minute is killed
// and reported as STILL_ACTIVE.
Result Qm5ctl(const std::vector<std::wstring>& args, const fs::path& folder) {
    std::vector<std::string> utf8;
    for (const std::wstring& arg : args)
        utf8.push_back(ToUtf8(arg));
    rig::ProgramResult run = rig::RunProgram(BuildFolder() / L"qm5ctl.exe", utf8, folder / L"stdout.txt",
                                             folder / L"stderr.txt", std::chrono::minutes(1));
    return {run.Status < 0 ? STILL_ACTIVE : DWORD(run.Status), std::move(run.Out), std::move(run.Err)};
}

// Tells each top-level window of process `pid` that the session ends, as
// Windows does at a logoff: asks whether it may, then that it does.
void EndSession(DWORD pid) {
    struct Search {
        DWORD Process;
        std::vector<HWND> Windows;
    } search{pid, {}};
    ::EnumWindows(
        [](HWND window, LPARAM context) -> BOOL {
            auto* found = reinterpret_cast<Search*>(context);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(window, &owner);
            if (owner == found->Process)
                found->Windows.push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    EXPECT_FALSE(search.Windows.empty()) << "no window of qm5ctl.exe hears the session end";
    for (HWND window : search.Windows) {
        DWORD_PTR answer = 0;
        EXPECT_TRUE(
            ::SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, &answer));
        EXPECT_EQ(answer, TRUE) << "the session may end";
    }
    for (HWND window : search.Windows) {
        DWORD_PTR answer = 0;
        ::SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, &answer);
    }
}

// Starts qm5ctl.exe with the command line `arguments`, its standard output
// and error into the file `output`, and leaves it running.
PROCESS_INFORMATION StartQm5ctl(const std::wstring& arguments, const fs::path& output) {
    return rig::StartProgram(BuildFolder() / L"qm5ctl.exe", arguments, output, output);
}

using rig::EndOf;

class Qm5ctlCom : public ::testing::Test {
protected:
    JapaneseFolder folder;
};

TEST_F(Qm5ctlCom, CheckOnTheDefaultPortPrintsTheVersionText) {
    const Result check = Qm5ctl({L"check"}, folder.Path);
    EXPECT_EQ(check.Code, 0u) << check.Err;
    EXPECT_EQ(Lines(check.Out), std::vector<std::string>{"1.00"});
    EXPECT_EQ(check.Err, "");
}

// The unit behind ser2net on the loopback (scripts/test-windows.sh puts it in
// front of the simulator's pseudo-terminal): qm5ctl.exe reaches it by its
// rfc2217:// address through Winsock.
TEST_F(Qm5ctlCom, ReachesTheUnitBehindAnRfc2217Server) {
    wchar_t address[128];
    const DWORD size = ::GetEnvironmentVariableW(L"QM5_RFC2217_ADDRESS", address, 128);
    if (size == 0 || size >= 128)
        GTEST_SKIP() << "no RFC 2217 server (QM5_RFC2217_ADDRESS) in front of the simulator";
    // A reply late for its limit on a busy machine fails a run as a silent
    // unit would (exit code 1): tried again then, as a script would.
    Result check;
    for (int attempt = 0; attempt < 3 && (attempt == 0 || check.Code == 1); ++attempt)
        check = Qm5ctl({L"--port", address, L"check"}, folder.Path);
    EXPECT_EQ(check.Code, 0u) << check.Err;
    EXPECT_EQ(Lines(check.Out), std::vector<std::string>{"1.00"});
    Result frequency;
    for (int attempt = 0; attempt < 3 && (attempt == 0 || frequency.Code == 1); ++attempt)
        frequency = Qm5ctl({L"--port", address, L"--baud", L"38400", L"frequency"}, folder.Path);
    EXPECT_EQ(frequency.Code, 0u) << frequency.Err;
    const std::vector<std::string> lines = Lines(frequency.Out);
    ASSERT_EQ(lines.size(), 1u) << frequency.Out;
    EXPECT_TRUE(lines[0].size() > 2 && lines[0].substr(lines[0].size() - 2) == "Hz") << frequency.Out;
}

TEST_F(Qm5ctlCom, LogsAndPlotsAFileInAFolderWithAJapaneseName) {
    const fs::path csv = folder.Path / L"測定.csv";
    const Result log =
        Qm5ctl({L"log", L"--count", L"5", L"--interval", L"100ms", L"--output", csv.wstring()}, folder.Path);
    ASSERT_EQ(log.Code, 0u) << log.Err;
    EXPECT_EQ(log.Err, "") << "standard error is no console: errors only";
    EXPECT_EQ(log.Out, "");
    const std::vector<std::string> rows = Lines(ReadFile(csv));
    // Five slots; one that a busy machine let pass before its reading is
    // skipped, not read late, so at least the first is there.
    ASSERT_GE(rows.size(), 2u) << ReadFile(csv);
    ASSERT_LE(rows.size(), 6u) << ReadFile(csv);
    EXPECT_EQ(rows[0], "time,seconds,value,status");
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const std::string& row = rows[i];
        // 2024-05-01T14:03:07.250+02:00,0.100,+12.345,ok
        ASSERT_GE(row.size(), 29u) << row;
        EXPECT_EQ(row[10], 'T') << row;
        EXPECT_EQ(row[19], '.') << row;
        EXPECT_TRUE(row[23] == '+' || row[23] == '-') << row;
        EXPECT_EQ(row.substr(row.size() - 3), ",ok") << row;
    }

    const Result plot = Qm5ctl({L"plot", csv.wstring()}, folder.Path);
    ASSERT_EQ(plot.Code, 0u) << plot.Err;
    const std::string svg = ReadFile(folder.Path / L"測定.svg");
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u) << "the picture beside the log";
    EXPECT_NE(svg.find("\xE6\xB8\xAC\xE5\xAE\x9A.csv"), std::string::npos) << "the file name, in UTF-8, in the title";
}

TEST_F(Qm5ctlCom, APortThatDoesNotExistIsExitStatusThreeAndLeavesAnEarlierLog) {
    const fs::path earlier = folder.Path / L"前回.csv";
    std::ofstream(earlier, std::ios::binary) << "an earlier run\n";
    for (const std::vector<std::wstring>& args :
         {std::vector<std::wstring>{L"--port", L"COM19", L"check"},
          std::vector<std::wstring>{L"--port", L"COM19", L"log", L"-o", earlier.wstring()}}) {
        const Result run = Qm5ctl(args, folder.Path);
        EXPECT_EQ(run.Code, 3u) << run.Err;
        EXPECT_EQ(run.Err.rfind("qm5ctl: cannot open COM19: no such port", 0), 0u) << run.Err;
        EXPECT_EQ(Lines(run.Err).size(), 1u) << run.Err;
        EXPECT_EQ(run.Out, "");
    }
    EXPECT_EQ(ReadFile(earlier), "an earlier run\n");
}

// qm5ctl.exe takes a network address as its port and checks the unit
// behind an RFC 2217 server; an address that is not valid is wrong usage.
TEST_F(Qm5ctlCom, CheckThroughANetworkPort) {
    rig::ServerScript script;
    script.Replies["?"] = "OK\r";
    script.Replies["U?"] = "QM5\r";
    script.Replies["V?"] = "2.34\r";
    rig::FakeRfc2217Server server(script);
    const std::string address = server.Address();
    const Result check = Qm5ctl({L"--port", std::wstring(address.begin(), address.end()), L"check"}, folder.Path);
    EXPECT_EQ(check.Code, 0u) << check.Err;
    EXPECT_EQ(Lines(check.Out), std::vector<std::string>{"2.34"});
    const Result wrong = Qm5ctl({L"--port", L"rfc2217://127.0.0.1:65536", L"check"}, folder.Path);
    EXPECT_EQ(wrong.Code, 2u) << wrong.Err;
}

// The user's port map: %APPDATA%\qm5-demo\ports. Its entries of the
// numbers a test uses are removed before and after, whatever the test left.
// A file named "com7" is reached by its "\\?\" path only: the plain one is
// the serial port COM7 to Windows.
struct PortMapFolder {
    fs::path Path;
    PortMapFolder() {
        wchar_t appData[MAX_PATH];
        const DWORD size = ::GetEnvironmentVariableW(L"APPDATA", appData, MAX_PATH);
        if (size > 0 && size < MAX_PATH)
            Path = fs::path(appData) / L"qm5-demo" / L"ports";
        Clear();
    }
    ~PortMapFolder() { Clear(); }
    // As messages name it.
    std::string Shown(unsigned com) const { return ToUtf8((Path / (L"com" + std::to_wstring(com))).wstring()); }
    fs::path Entry(unsigned com) const { return L"\\\\?\\" + (Path / (L"com" + std::to_wstring(com))).wstring(); }
    void Clear() const {
        for (unsigned com : {7u, 8u, 9u}) {
            ::DeleteFileW(Entry(com).c_str());
            ::RemoveDirectoryW(Entry(com).c_str());
        }
    }
    void Write(unsigned com, const std::string& bytes) const {
        fs::create_directories(Path);
        std::ofstream(Entry(com), std::ios::binary) << bytes;
    }
};

// COM9 as a port the system has, for as long as it lives.
struct SystemCom9 {
    SystemCom9() { ::DefineDosDeviceW(DDD_RAW_TARGET_PATH, L"COM9", L"\\Device\\Qm5TestSerial"); }
    ~SystemCom9() {
        ::DefineDosDeviceW(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, L"COM9",
                           L"\\Device\\Qm5TestSerial");
    }
};

// qm5ctl.exe map writes, lists and removes the map's files; COM7 then leads
// where its file says, in a check and in the port list. A name of no port
// is wrong usage; the number of a port the system has (an adapter's) is
// refused unless --force.
TEST_F(Qm5ctlCom, MapLeadsAComNumberToAPortOfAnotherKind) {
    PortMapFolder map;
    ASSERT_FALSE(map.Path.empty()) << "no APPDATA";
    rig::ServerScript script;
    script.Replies["?"] = "OK\r";
    script.Replies["U?"] = "QM5\r";
    script.Replies["V?"] = "7.07\r";
    rig::FakeRfc2217Server server(script);
    const std::string served = server.Address();
    const std::wstring address(served.begin(), served.end());

    EXPECT_EQ(Qm5ctl({L"map"}, folder.Path).Out, "");
    const Result made = Qm5ctl({L"map", L"com7", address}, folder.Path);
    EXPECT_EQ(made.Code, 0u) << made.Err;
    EXPECT_EQ(ReadFile(map.Entry(7)), server.Address() + "\r\n");
    EXPECT_EQ(Lines(Qm5ctl({L"map"}, folder.Path).Out), std::vector<std::string>{"COM7   " + server.Address()});
    const Result check = Qm5ctl({L"--port", L"COM7", L"check"}, folder.Path);
    EXPECT_EQ(check.Code, 0u) << check.Err;
    EXPECT_EQ(Lines(check.Out), std::vector<std::string>{"7.07"});
    const std::vector<std::string> ports = Lines(Qm5ctl({L"ports"}, folder.Path).Out);
    ASSERT_GT(ports.size(), 7u);
    EXPECT_EQ(ports[7].rfind("COM7   " + server.Address(), 0), 0u) << ports[7];
    EXPECT_NE(ports[7].find("served over the network"), std::string::npos) << ports[7];

    const Result removed = Qm5ctl({L"map", L"COM7", L"--remove"}, folder.Path);
    EXPECT_EQ(removed.Code, 0u) << removed.Err;
    EXPECT_FALSE(fs::exists(map.Entry(7)));
    const Result again = Qm5ctl({L"map", L"COM7", L"--remove"}, folder.Path);
    EXPECT_EQ(again.Code, 1u) << again.Err;
    EXPECT_NE(again.Err.find("COM7 has no entry"), std::string::npos) << again.Err;

    for (const std::vector<std::wstring>& args : {std::vector<std::wstring>{L"map", L"COM7", L"foo://bench-pc:1"},
                                                  {L"map", L"COM7", L"rfc2217://bench-pc"},
                                                  {L"map", L"LPT1", L"COM3"},
                                                  {L"map", L"COM7"}}) {
        const Result run = Qm5ctl(args, folder.Path);
        EXPECT_EQ(run.Code, 2u) << ToUtf8(args.back()) << ": " << run.Err;
        EXPECT_EQ(Lines(run.Err).size(), 1u) << run.Err;
        EXPECT_FALSE(fs::exists(map.Entry(7)));
    }

    // A number the system has (an adapter's) is the adapter's.
    SystemCom9 adapter;
    const Result refused = Qm5ctl({L"map", L"COM9", address}, folder.Path);
    EXPECT_EQ(refused.Code, 1u) << refused.Err;
    EXPECT_NE(refused.Err.find("\\Device\\Qm5TestSerial"), std::string::npos) << refused.Err;
    EXPECT_NE(refused.Err.find("--force"), std::string::npos) << refused.Err;
    EXPECT_FALSE(fs::exists(map.Entry(9)));
    const Result forced = Qm5ctl({L"map", L"COM9", address, L"--force"}, folder.Path);
    EXPECT_EQ(forced.Code, 0u) << forced.Err;
    EXPECT_EQ(ReadFile(map.Entry(9)), served + "\r\n");
}

// A map file that leads nowhere is never taken for the system's port: the
// check fails naming the file and why, and the port list and map say so.
TEST_F(Qm5ctlCom, AMapFileThatLeadsNowhereSaysWhichFileAndWhy) {
    PortMapFolder map;
    ASSERT_FALSE(map.Path.empty()) << "no APPDATA";
    const std::string entry = map.Shown(8);
    struct Case {
        const char* Name;
        std::function<void()> Make;
        std::string Why;
    } cases[] = {
        {"garbage", [&] { map.Write(8, std::string("MZ\x90\0\x03\0\0\0", 8)); },
         "the port map entry is not a port name but other data ('MZ\\x90\\x00\\x03"},
        {"unknown kind", [&] { map.Write(8, "telnet://bench-pc:4001\r\n"); },
         "the port map entry names no port ('telnet://bench-pc:4001'): it wants COM1 to COM255"},
        {"a folder", [&] { fs::create_directories(map.Path), ::CreateDirectoryW(map.Entry(8).c_str(), nullptr); },
         "the port map entry cannot be read: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        map.Clear();
        c.Make();
        const Result check = Qm5ctl({L"--port", L"COM8", L"check"}, folder.Path);
        EXPECT_EQ(check.Code, 3u) << check.Err;
        EXPECT_EQ(check.Err.rfind("qm5ctl: cannot open COM8 (" + entry + "): " + c.Why, 0), 0u) << check.Err;
        EXPECT_EQ(Lines(check.Err).size(), 1u) << check.Err;
        const std::vector<std::string> ports = Lines(Qm5ctl({L"ports"}, folder.Path).Out);
        ASSERT_GT(ports.size(), 8u);
        EXPECT_NE(ports[8].find(entry), std::string::npos) << ports[8];
        EXPECT_NE(ports[8].find(c.Why), std::string::npos) << ports[8];
        EXPECT_NE(Qm5ctl({L"map"}, folder.Path).Out.find(c.Why), std::string::npos);
    }
    // A file another program holds without sharing it.
    map.Clear();
    map.Write(8, "COM3\r\n");
    const HANDLE held = ::CreateFileW(map.Entry(8).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const Result check = Qm5ctl({L"--port", L"COM8", L"check"}, folder.Path);
    ::CloseHandle(held);
    EXPECT_EQ(check.Code, 3u) << check.Err;
    EXPECT_EQ(check.Err.rfind("qm5ctl: cannot open COM8 (" + entry + "): the port map entry cannot be read: ", 0), 0u)
        << check.Err;
    // Let go, it leads to the system's COM3 (the simulator).
    const Result through = Qm5ctl({L"--port", L"COM8", L"check"}, folder.Path);
    EXPECT_EQ(through.Code, 0u) << through.Err;
    EXPECT_EQ(Lines(through.Out), std::vector<std::string>{"1.00"});
}

TEST_F(Qm5ctlCom, WrongUsageIsExitStatusTwoWithOneLine) {
    const std::wstring missing = (folder.Path / L"無い.csv").wstring();
    for (const std::vector<std::wstring>& args : {std::vector<std::wstring>{L"frobnicate"},
                                                  {L"log", L"--count", L"0"},
                                                  {L"--baud", L"9600", L"value"},
                                                  {L"zero-shift"},
                                                  {L"plot", missing}}) {
        const Result run = Qm5ctl(args, folder.Path);
        EXPECT_EQ(run.Code, 2u) << ToUtf8(args[0]) << ": " << run.Err;
        EXPECT_EQ(run.Err.rfind("qm5ctl: ", 0), 0u) << run.Err;
        EXPECT_EQ(Lines(run.Err).size(), 1u) << run.Err;
        EXPECT_EQ(run.Out, "");
        if (args[0] == L"plot") {
            EXPECT_NE(run.Err.find(ToUtf8(missing)), std::string::npos) << "named as given: " << run.Err;
        }
    }
}

// Ctrl+Break (as Ctrl+C, to a process group of the console) ends a log that
// has no end of its own: the reading in progress is written, exit status 0.
// Wine cannot send the event; the test skips there and says so.
TEST_F(Qm5ctlCom, CtrlBreakEndsALogCleanly) {
    // A console to share with the program (one is there already when
    // AllocConsole is refused).
    if (!::AllocConsole() && ::GetLastError() != ERROR_ACCESS_DENIED)
        GTEST_SKIP() << "no console to send Ctrl+Break on";
    const fs::path csv = folder.Path / L"run.csv";
    const fs::path program = BuildFolder() / L"qm5ctl.exe";
    std::wstring line = L"\"" + program.wstring() + L"\" log --interval 50ms -o \"" + csv.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NEW_PROCESS_GROUP,
                                 nullptr, nullptr, &startup, &info));
    // Readings are being written: the run is under way.
    const DWORD began = ::GetTickCount();
    while (Lines(ReadFile(csv)).size() < 4 && ::GetTickCount() - began < 30000)
        ::WaitForSingleObject(info.hProcess, 20);
    if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, info.dwProcessId)) {
        ::TerminateProcess(info.hProcess, 99);
        ::WaitForSingleObject(info.hProcess, 30000);
        ::CloseHandle(info.hProcess);
        ::CloseHandle(info.hThread);
        GTEST_SKIP() << "the system sends no console events to another process (Wine does not)";
    }
    DWORD code = STILL_ACTIVE;
    if (::WaitForSingleObject(info.hProcess, 30000) == WAIT_OBJECT_0)
        ::GetExitCodeProcess(info.hProcess, &code);
    else
        ::TerminateProcess(info.hProcess, 99);
    ::CloseHandle(info.hProcess);
    ::CloseHandle(info.hThread);
    EXPECT_EQ(code, 0u);
    const std::string text = ReadFile(csv);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "whole lines only";
    const std::vector<std::string> rows = Lines(text);
    ASSERT_GE(rows.size(), 4u);
    for (std::size_t i = 1; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].substr(rows[i].size() - 3), ",ok") << rows[i];
}

// A program that has user32 loaded hears of a logoff or a shutdown through
// its top-level windows, not its console: Windows asks each window whether
// the session may end, tells it that it ends, and ends the process once the
// window has answered. A log ends cleanly within that: whole lines, exit
// status 0.
TEST_F(Qm5ctlCom, ALogEndsCleanlyWhenTheSessionEnds) {
    const fs::path csv = folder.Path / L"session.csv";
    const fs::path errPath = folder.Path / L"stderr.txt";
    PROCESS_INFORMATION info = StartQm5ctl(L"log --interval 50ms -o \"" + csv.wstring() + L"\"", errPath);
    ASSERT_NE(info.hProcess, nullptr);
    // Readings are being written: the run is under way.
    const DWORD began = ::GetTickCount();
    while (Lines(ReadFile(csv)).size() < 4 && ::GetTickCount() - began < 30000)
        ::WaitForSingleObject(info.hProcess, 20);

    EndSession(info.dwProcessId);
    // The answer came when the run had ended (or its time was up): the
    // process is gone, or about to be.
    const DWORD code = EndOf(info, 5000);
    EXPECT_EQ(code, 0u) << ReadFile(errPath);
    const std::string text = ReadFile(csv);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "whole lines only";
    EXPECT_GE(Lines(text).size(), 4u);
}

// A log that waits for a network server which agreed and then answers
// nothing: the session's end stops that wait at once (the open alone would
// wait 3 s, then fail with status 3); nothing was logged, status 4.
TEST_F(Qm5ctlCom, TheSessionEndStopsALogWaitingForANetworkServer) {
    rig::ServerScript script;
    script.Stalls = true;
    rig::FakeRfc2217Server server(script);
    const std::string address = server.Address();
    const fs::path errPath = folder.Path / L"stderr.txt";
    PROCESS_INFORMATION info =
        StartQm5ctl(L"--port " + std::wstring(address.begin(), address.end()) + L" log --count 3", errPath);
    ASSERT_NE(info.hProcess, nullptr);
    const DWORD began = ::GetTickCount();
    while (!server.Negotiated() && ::GetTickCount() - began < 30000)
        ::WaitForSingleObject(info.hProcess, 5);
    EXPECT_TRUE(server.Negotiated());
    const DWORD stop = ::GetTickCount();
    EndSession(info.dwProcessId);
    const DWORD code = EndOf(info, 30000);
    std::printf("[ figure   ] the session's end ended the run after %lu ms\n",
                static_cast<unsigned long>(::GetTickCount() - stop));
    EXPECT_EQ(code, 4u) << ReadFile(errPath);
    EXPECT_NE(ReadFile(errPath).find("nothing logged"), std::string::npos) << ReadFile(errPath);
}

// The statuses of a log's rows, the header left out.
std::vector<std::string> Statuses(const fs::path& csv) {
    std::vector<std::string> statuses;
    const std::vector<std::string> rows = Lines(ReadFile(csv));
    for (std::size_t i = 1; i < rows.size(); ++i)
        statuses.push_back(rows[i].substr(rows[i].rfind(',') + 1));
    return statuses;
}

// A log with --reconnect while the unit goes away and comes back as COM3:
// scripts/test-windows.sh stops the simulator once this test creates
// QM5_RESTART_SIGNAL + "-stop", and starts it again, linked as COM3 anew,
// once it creates QM5_RESTART_SIGNAL + "-start". The file shows the gap and
// carries on; the run ends cleanly with the session.
TEST(Qm5ctlComReconnect, ALogWaitsForTheUnitAndCarriesOn) {
    const char* signal = std::getenv("QM5_RESTART_SIGNAL");
    if (!signal)
        GTEST_SKIP() << "run by scripts/test-windows.sh, which stops and starts the simulator on cue";
    const std::string signalPath = signal;
    auto say = [&](const char* what) {
        HANDLE file = ::CreateFileA((signalPath + what).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ::CloseHandle(file);
    };
    JapaneseFolder folder;
    const fs::path csv = folder.Path / L"gap.csv";
    const fs::path errPath = folder.Path / L"stderr.txt";
    PROCESS_INFORMATION info = StartQm5ctl(L"log --reconnect --interval 100ms -o \"" + csv.wstring() + L"\"", errPath);
    ASSERT_NE(info.hProcess, nullptr);
    // Until the file shows `done`, the program ends, or a minute passes.
    auto waitFor = [&](auto done) {
        const DWORD began = ::GetTickCount();
        while (!done(Statuses(csv)) && ::GetTickCount() - began < 60000)
            if (::WaitForSingleObject(info.hProcess, 20) == WAIT_OBJECT_0)
                return done(Statuses(csv));
        return done(Statuses(csv));
    };
    auto count = [](const std::vector<std::string>& statuses, const std::string& status) {
        return std::count(statuses.begin(), statuses.end(), status);
    };
    const bool running = waitFor([&](const auto& statuses) { return count(statuses, "ok") >= 3; });
    say("-stop"); // the script waits for it in any case
    const bool lost = running && waitFor([&](const auto& statuses) { return count(statuses, "lost") >= 1; });
    say("-start");
    const bool back = lost && waitFor([&](const auto& statuses) {
                          auto event = std::find(statuses.begin(), statuses.end(), "event");
                          return event != statuses.end() && std::count(event, statuses.end(), std::string("ok")) >= 3;
                      });
    EndSession(info.dwProcessId);
    const DWORD code = EndOf(info, 30000);
    const std::string text = ReadFile(csv);
    EXPECT_TRUE(running && lost && back) << running << lost << back << "\n" << text << ReadFile(errPath);
    EXPECT_EQ(code, 0u) << ReadFile(errPath);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "whole lines only";
    EXPECT_NE(ReadFile(errPath).find("qm5ctl: lost the unit"), std::string::npos) << ReadFile(errPath);
    // Readings, the gap, the unit back, readings: a late reading under load
    // may stand out on either side.
    std::string shape;
    for (const std::string& status : Statuses(csv)) {
        char kind = status == "ok" ? 'o' : status == "lost" ? 'l' : status == "event" ? 'e' : 'f';
        if (kind != 'f' && (shape.empty() || shape.back() != kind))
            shape += kind;
    }
    EXPECT_EQ(shape, "oleo") << text;
}

// The self-test on COM3: every line of the report in its place and the exit
// status its verdicts give. The timing figures depend on the machine's load
// and are not asserted here (their judging is tested on the virtual clock).
// Wine does not enforce share mode 0: there the second open may succeed, and
// the report must say so.
TEST_F(Qm5ctlCom, SelfTestReportsEveryFigureAndExitsByItsVerdict) {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    const bool wine = ntdll && ::GetProcAddress(ntdll, "wine_get_version");
    Result run;
    std::vector<std::string> report;
    // A connection check starved past its 50 ms limits is tried again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        run = Qm5ctl({L"selftest"}, folder.Path);
        report = Lines(run.Out);
        if (!rig::SelfTestStarved(report))
            break;
    }
    EXPECT_EQ(run.Err, "");
    ASSERT_EQ(report.size(), 9u) << run.Out << run.Err;
    const std::vector<std::string> labels = {"qm5ctl ",
                                             "system:     Windows",
                                             "timer:      ",
                                             "port:       COM3, 115200 bit/s",
                                             "connection: ok    QM5 \"1.00\", ",
                                             "exchanges:  ",
                                             "ticks:      ",
                                             "exclusive:  ",
                                             "result:     "};
    rig::ExpectSelfTestReport(report, labels, run.Code, run.Out);
    EXPECT_EQ(report[1].find(", under Wine ") != std::string::npos, wine) << report[1];
    EXPECT_NE(report[2].find("system timer resolution"), std::string::npos) << report[2];
    // The window's poll timer, by the way its ticks come.
    EXPECT_TRUE(report[2].rfind("timer:      high-resolution waitable timer; ", 0) == 0 ||
                report[2].rfind("timer:      waitable timer on the system tick raised to 1 ms; ", 0) == 0 ||
                report[2].rfind("timer:      SetTimer on the system tick raised to 1 ms ", 0) == 0)
        << report[2];
    if (!wine || report[7].substr(12, 2) == "ok")
        EXPECT_EQ(report[7], "exclusive:  ok    a second open of the port was refused while it was held");
    else
        EXPECT_EQ(report[7], "exclusive:  FAIL  a second open of the port succeeded while it was held");
}

} // namespace
