// The program as the installer leaves it, checked from outside under Wine by
// scripts/package-windows-test.sh between the installer's runs:
//   Installed.*  the uninstall entry, the files (qm5ctl.exe beside the
//                program) and the Start-menu shortcut are in place; the
//                installed qm5ctl.exe and program check the connection to
//                the simulator on COM3, the program refuses to be
//                uninstalled while it runs, and quits with 0
//   Removed.*    the entry's silent uninstall leaves nothing behind
#include <gtest/gtest.h>

#include "WindowDriver.h"

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <filesystem>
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
    ProgramProcess uninstall;
    ASSERT_TRUE(uninstall.Start(folder + L"\\uninstall.exe", L"/S _?=" + folder));
    EXPECT_EQ(uninstall.Wait(60000), 2u) << "the uninstaller refuses while QM5 Demo runs";
    for (const wchar_t* file : {L"qm5-demo.exe", L"qm5ctl.exe", L"README.txt", L"uninstall.exe"})
        EXPECT_TRUE(Exists(folder + L"\\" + file)) << ToUtf8(file);
    EXPECT_TRUE(Exists(Shortcut()));
    EXPECT_EQ(EntriesNamedQm5Demo(), 1);

    Click(Control(form, "QuitBtn"));
    EXPECT_EQ(program.Wait(10000), 0u);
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
