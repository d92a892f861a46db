// The program as the installer leaves it, checked from outside under Wine by
// scripts/package-windows-test.sh between the installer's runs:
//   Installed.*  the uninstall entry, the files (qm5ctl.exe beside the
//                program) and the Start-menu shortcut are in place; the
//                installed qm5ctl.exe and program check the connection to
//                the simulator on COM3, the program refuses to be
//                uninstalled while it runs, and quits with 0
//   Setup.*      the setup (QM5_SETUP) over that installation: refused
//                while QM5 Demo runs and only then, and refused with
//                nothing changed when it may not update the installation
//   Uninstall.*  the uninstaller removes nothing while any of its files is
//                in use
//   Removed.*    the entry's silent uninstall leaves nothing behind
#include <gtest/gtest.h>

#include "WindowDriver.h"
#include "platform/instance/SingleInstanceWin32.h"

#include <objbase.h>
#include <sddl.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

namespace {

using namespace drive;

const wchar_t* const UninstallRoot = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const wchar_t* const EntryKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QM5 Demo";

std::optional<std::wstring> RegText(HKEY root, const wchar_t* key, const wchar_t* name) {
    wchar_t value[1024] = {};
    DWORD size = sizeof(value);
    if (::RegGetValueW(root, key, name, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return std::wstring(value);
}

std::optional<DWORD> RegNumber(HKEY root, const wchar_t* key, const wchar_t* name) {
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (::RegGetValueW(root, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

bool KeyExists(HKEY root, const wchar_t* key) {
    HKEY handle = nullptr;
    if (::RegOpenKeyExW(root, key, 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return false;
    ::RegCloseKey(handle);
    return true;
}

// Uninstall entries of all users and of this user that are called "QM5 Demo".
int EntriesNamedQm5Demo() {
    int found = 0;
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        HKEY uninstall = nullptr;
        if (::RegOpenKeyExW(root, UninstallRoot, 0, KEY_READ, &uninstall) != ERROR_SUCCESS)
            continue;
        wchar_t name[256];
        for (DWORD i = 0;; ++i) {
            DWORD length = 256;
            if (::RegEnumKeyExW(uninstall, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                break;
            const std::wstring key = std::wstring(UninstallRoot) + L"\\" + name;
            if (RegText(root, key.c_str(), L"DisplayName") == L"QM5 Demo")
                ++found;
        }
        ::RegCloseKey(uninstall);
    }
    return found;
}

std::wstring KnownFolder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    std::wstring result;
    if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &path)))
        result = path;
    ::CoTaskMemFree(path);
    return result;
}

std::wstring InstallFolder() {
    return KnownFolder(FOLDERID_ProgramFiles) + L"\\QM5 Demo";
}

std::wstring Shortcut() {
    return KnownFolder(FOLDERID_CommonPrograms) + L"\\QM5 Demo.lnk";
}

// The program a shortcut starts, or "" when it cannot be read.
std::wstring ShortcutTarget(const std::wstring& link) {
    std::wstring target;
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IShellLinkW* shell = nullptr;
    if (SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                     reinterpret_cast<void**>(&shell)))) {
        IPersistFile* file = nullptr;
        if (SUCCEEDED(shell->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
            wchar_t path[MAX_PATH] = {};
            if (SUCCEEDED(file->Load(link.c_str(), STGM_READ)) && SUCCEEDED(shell->GetPath(path, MAX_PATH, nullptr, 0)))
                target = path;
            file->Release();
        }
        shell->Release();
    }
    ::CoUninitialize();
    return target;
}

bool Exists(const std::wstring& path) {
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string Contents(const std::wstring& path) {
    std::ifstream file(std::filesystem::path(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

// Runs `path` with `arguments` to its end, answering this thread's windows
// meanwhile; its exit code, or STILL_ACTIVE after a minute.
DWORD RunToEnd(const std::wstring& path, const std::wstring& arguments) {
    ProgramProcess process;
    if (!process.Start(path, arguments))
        return DWORD(-1);
    const DWORD start = ::GetTickCount();
    for (DWORD elapsed = 0; elapsed < 60000; elapsed = ::GetTickCount() - start) {
        if (::MsgWaitForMultipleObjects(1, &process.Info.hProcess, FALSE, 60000 - elapsed, QS_ALLINPUT) ==
            WAIT_OBJECT_0)
            break;
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            ::DispatchMessageW(&msg);
    }
    return process.Wait(0);
}

std::wstring SetupProgram() {
    wchar_t path[MAX_PATH] = {};
    ::GetEnvironmentVariableW(L"QM5_SETUP", path, MAX_PATH);
    return path;
}

// The uninstaller run in place (_?=): it waits for itself and tells its result.
DWORD UninstallInPlace() {
    const std::wstring folder = InstallFolder();
    return RunToEnd(folder + L"\\uninstall.exe", L"/S _?=" + folder);
}

const wchar_t* const InstalledFiles[] = {L"qm5-demo.exe", L"qm5ctl.exe", L"README.txt", L"uninstall.exe"};

TEST(Installed, EntryFilesAndShortcutAreInPlaceOnce) {
    const std::wstring folder = InstallFolder();
    EXPECT_EQ(EntriesNamedQm5Demo(), 1);
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, EntryKey)) << "an administrator installs for all users";
    EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, EntryKey, L"DisplayVersion"), ToUtf16(QM5_VERSION));
    EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, EntryKey, L"Publisher"), L"QM5 Demo developers");
    EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, EntryKey, L"InstallLocation"), folder);
    EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, EntryKey, L"DisplayIcon"), folder + L"\\qm5-demo.exe,0");
    EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, EntryKey, L"UninstallString"), L"\"" + folder + L"\\uninstall.exe\"");
    EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, EntryKey, L"QuietUninstallString"), L"\"" + folder + L"\\uninstall.exe\" /S");

    std::uintmax_t bytes = 0;
    for (const wchar_t* file : {L"qm5-demo.exe", L"qm5ctl.exe", L"README.txt", L"uninstall.exe"}) {
        const std::filesystem::path path = folder + L"\\" + file;
        ASSERT_TRUE(std::filesystem::exists(path)) << ToUtf8(path.wstring());
        bytes += std::filesystem::file_size(path);
    }
    // "Apps & features" shows the size in KiB.
    const auto size = RegNumber(HKEY_LOCAL_MACHINE, EntryKey, L"EstimatedSize");
    ASSERT_TRUE(size);
    EXPECT_NEAR(double(*size), double(bytes) / 1024, 4.0);

    EXPECT_EQ(ShortcutTarget(Shortcut()), folder + L"\\qm5-demo.exe");
    EXPECT_FALSE(Exists(KnownFolder(FOLDERID_PublicDesktop) + L"\\QM5 Demo.lnk")) << "no desktop shortcut";
}

TEST(Installed, ProgramChecksTheConnectionCannotBeRemovedWhileRunningAndQuits) {
    const std::wstring folder = InstallFolder();
    ProgramProcess ctl;
    ASSERT_TRUE(ctl.Start(folder + L"\\qm5ctl.exe", L"check"));
    EXPECT_EQ(ctl.Wait(60000), 0u) << "qm5ctl.exe check";

    ProgramProcess program;
    ASSERT_TRUE(program.Start(folder + L"\\qm5-demo.exe"));
    HWND form = MainWindow(program);
    ASSERT_TRUE(form) << "the window did not come up";
    HWND status = Control(form, "EditStatus");
    Click(Control(form, "CheckBtn"));
    ASSERT_TRUE(WaitFor([&] { return Text(status) == "QM5 ユニット接続確認できました : 1.00"; })) << Text(status);

    // Run in place (_?=) the uninstaller waits for itself and tells its result.
    EXPECT_EQ(UninstallInPlace(), 2u) << "the uninstaller refuses while QM5 Demo runs";
    for (const wchar_t* file : InstalledFiles)
        EXPECT_TRUE(Exists(folder + L"\\" + file)) << ToUtf8(file);
    EXPECT_TRUE(Exists(Shortcut()));
    EXPECT_EQ(EntriesNamedQm5Demo(), 1);

    Click(Control(form, "QuitBtn"));
    EXPECT_EQ(program.Wait(10000), 0u);
}

// What a running QM5 Demo leaves for others to see, made by this process:
// its application window, a window of another class with the same title,
// its mutex with default security or one that denies this user, as a copy
// with other rights makes it (Wine lets an object's owner open it whatever
// its list says, so that one's owner is the system).
struct RunningSigns {
    RunningSigns(const wchar_t* windowClass, const wchar_t* mutexSecurity) {
        if (windowClass) {
            WNDCLASSW cls{};
            cls.lpfnWndProc = ::DefWindowProcW;
            cls.hInstance = ::GetModuleHandleW(nullptr);
            cls.lpszClassName = windowClass;
            ::RegisterClassW(&cls);
            Window = ::CreateWindowExW(WS_EX_TOOLWINDOW, windowClass, L"QM5_Demo", WS_POPUP, 0, 0, 0, 0, nullptr,
                                       nullptr, cls.hInstance, nullptr);
        }
        if (mutexSecurity) {
            PSECURITY_DESCRIPTOR descriptor = nullptr;
            ::ConvertStringSecurityDescriptorToSecurityDescriptorW(mutexSecurity, SDDL_REVISION_1, &descriptor,
                                                                   nullptr);
            SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
            Mutex = ::CreateMutexW(&attributes, TRUE, L"QM5_Demo");
            ::LocalFree(descriptor);
        }
    }
    ~RunningSigns() {
        if (Window)
            ::DestroyWindow(Window);
        if (Mutex)
            ::CloseHandle(Mutex);
    }
    HWND Window = nullptr;
    HANDLE Mutex = nullptr;
};

TEST(Setup, RefusesWhileQm5DemoRunsAndOnlyThen) {
    struct Case {
        const char* What;
        const wchar_t* WindowClass;
        const wchar_t* MutexSecurity;
        DWORD Expected;
    };
    const Case cases[] = {
        {"another program's window titled QM5_Demo", L"QM5DecoyWindow", nullptr, 0},
        {"the application window", platform::kApplicationWindowClass, nullptr, 2},
        {"the mutex", nullptr, L"", 2},
        {"a mutex this user may not open", nullptr, L"O:SYD:P", 2},
    };
    ASSERT_FALSE(SetupProgram().empty()) << "QM5_SETUP names the setup program";
    for (const Case& c : cases) {
        RunningSigns signs(c.WindowClass, c.MutexSecurity);
        ASSERT_TRUE(c.WindowClass == nullptr || signs.Window) << c.What;
        ASSERT_TRUE(c.MutexSecurity == nullptr || signs.Mutex) << c.What;
        if (c.MutexSecurity && *c.MutexSecurity) {
            HANDLE opened = ::OpenMutexW(SYNCHRONIZE, FALSE, L"QM5_Demo");
            const DWORD error = ::GetLastError();
            if (opened)
                ::CloseHandle(opened);
            ASSERT_TRUE(!opened && error == ERROR_ACCESS_DENIED) << c.What << ": " << error;
        }
        EXPECT_EQ(RunToEnd(SetupProgram(), L"/S"), c.Expected) << c.What;
    }
    EXPECT_EQ(EntriesNamedQm5Demo(), 1);
}

// The uninstall entry of all users, readable but not writable for this
// process while it lives, as for a user without administrator rights.
class ReadOnlyEntry {
public:
    ReadOnlyEntry() {
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, EntryKey, 0, READ_CONTROL | WRITE_DAC, &FKey) != ERROR_SUCCESS)
            return;
        DWORD size = sizeof(FSaved);
        PSECURITY_DESCRIPTOR readOnly = nullptr;
        if (::RegGetKeySecurity(FKey, DACL_SECURITY_INFORMATION, FSaved, &size) == ERROR_SUCCESS &&
            ::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;KR;;;WD)", SDDL_REVISION_1, &readOnly,
                                                                   nullptr))
            FLocked = ::RegSetKeySecurity(FKey, DACL_SECURITY_INFORMATION, readOnly) == ERROR_SUCCESS;
        ::LocalFree(readOnly);
    }
    ~ReadOnlyEntry() {
        if (FLocked)
            ::RegSetKeySecurity(FKey, DACL_SECURITY_INFORMATION, FSaved);
        if (FKey)
            ::RegCloseKey(FKey);
    }
    // The lock holds: the entry cannot be opened for writing.
    bool Holds() const {
        HKEY key = nullptr;
        const LSTATUS status = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, EntryKey, 0, KEY_SET_VALUE, &key);
        if (status == ERROR_SUCCESS)
            ::RegCloseKey(key);
        return FLocked && status == ERROR_ACCESS_DENIED;
    }

private:
    HKEY FKey = nullptr;
    bool FLocked = false;
    alignas(void*) unsigned char FSaved[4096] = {};
};

TEST(Setup, LeavesAnAllUsersInstallationItMayNotUpdateAsItIs) {
    const std::wstring folder = InstallFolder();
    const std::wstring readme = folder + L"\\README.txt";
    // A mark that a setup writing the files again would wipe.
    { std::ofstream(std::filesystem::path(readme), std::ios::binary | std::ios::app) << "mark"; }
    const std::string before = Contents(readme);
    const std::wstring mine = KnownFolder(FOLDERID_LocalAppData) + L"\\Programs\\QM5 Demo";
    for (const wchar_t* arguments : {L"/S", L"/S /D=C:\\QM5Mine"}) {
        ReadOnlyEntry entry;
        ASSERT_TRUE(entry.Holds());
        EXPECT_EQ(RunToEnd(SetupProgram(), arguments), 2u) << ToUtf8(arguments);
    }
    EXPECT_TRUE(Contents(readme) == before) << "the files stay as they were";
    EXPECT_EQ(EntriesNamedQm5Demo(), 1);
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, EntryKey));
    EXPECT_FALSE(Exists(mine));
    EXPECT_FALSE(Exists(L"C:\\QM5Mine"));
    EXPECT_FALSE(Exists(KnownFolder(FOLDERID_Programs) + L"\\QM5 Demo.lnk")) << "no shortcut of this user";
    EXPECT_TRUE(Exists(Shortcut()));
}

TEST(Uninstall, RemovesNothingWhileAFileIsInUse) {
    const std::wstring folder = InstallFolder();
    for (const wchar_t* busy : {L"qm5ctl.exe", L"qm5-demo.exe", L"README.txt"}) {
        // Open without sharing writes: like the file of a program that runs
        // in another session, it can be neither replaced nor removed.
        HANDLE file = ::CreateFileW((folder + L"\\" + busy).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << ToUtf8(busy);
        EXPECT_EQ(UninstallInPlace(), 2u) << ToUtf8(busy);
        ::CloseHandle(file);
        for (const wchar_t* installed : InstalledFiles)
            EXPECT_TRUE(Exists(folder + L"\\" + installed))
                << ToUtf8(installed) << " with " << ToUtf8(busy) << " in use";
        EXPECT_TRUE(Exists(Shortcut())) << ToUtf8(busy);
        EXPECT_EQ(EntriesNamedQm5Demo(), 1) << ToUtf8(busy);
    }
}

TEST(Removed, TheEntrysSilentUninstallLeavesNothing) {
    const std::wstring folder = InstallFolder();
    const auto quiet = RegText(HKEY_LOCAL_MACHINE, EntryKey, L"QuietUninstallString");
    ASSERT_TRUE(quiet);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    std::wstring line = *quiet;
    ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    ::WaitForSingleObject(info.hProcess, 60000);
    DWORD code = STILL_ACTIVE;
    ::GetExitCodeProcess(info.hProcess, &code);
    ::CloseHandle(info.hProcess);
    ::CloseHandle(info.hThread);
    EXPECT_EQ(code, 0u);

    // The uninstaller hands over to a copy of itself outside the folder and
    // ends; the copy removes the folder last.
    EXPECT_TRUE(WaitFor([&] { return !Exists(folder); }, 60000)) << "the folder is gone";
    EXPECT_FALSE(Exists(Shortcut()));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, EntryKey));
    EXPECT_EQ(EntriesNamedQm5Demo(), 0);
}

} // namespace
