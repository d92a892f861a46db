/*
 * Starts a program with files as its standard output and error, waits for it within a limit, and
 * reads the files back. StartProgram gives the caller a process and a thread handle, and EndOf
 * closes both, so each started program needs one EndOf and its handles are not usable afterwards.
 * RunProgram does both steps in turn.
 */
#include "ProgramRunWin32.h"
#include "ProgramRun.h"
#include "WholeFile.h"

#include <gtest/gtest.h>

#include "platform/Utf16Win32.h"

namespace rig {
namespace {

HANDLE CreateOutput(const std::filesystem::path& path) {
    // TRUE makes the handle inheritable: without it the child could not use the file as its
    // output.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
}

} // namespace

PROCESS_INFORMATION StartProgram(const std::filesystem::path& program, const std::wstring& arguments,
                                 const std::filesystem::path& out, const std::filesystem::path& err) {
    // CreateProcessW may write into its command line, so this is a string of our own, not a
    // constant.
    std::wstring line = L"\"" + program.wstring() + L"\" " + arguments;
    HANDLE outFile = CreateOutput(out);
    // One path means one handle: the first shares the file for reading only, so a second open for
    // writing would be refused.
    HANDLE errFile = err == out ? outFile : CreateOutput(err);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = outFile;
    startup.hStdError = errFile;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info))
        ADD_FAILURE() << "cannot start " << platform::ToUtf8(program.wstring());
    ::CloseHandle(outFile);
    if (errFile != outFile)
        ::CloseHandle(errFile);
    return info;
}

DWORD EndOf(PROCESS_INFORMATION& info, DWORD limitMs) {
    // Stays STILL_ACTIVE when the wait runs out: the 99 given to TerminateProcess is not read
    // back.
    DWORD code = STILL_ACTIVE;
    if (::WaitForSingleObject(info.hProcess, limitMs) == WAIT_OBJECT_0)
        ::GetExitCodeProcess(info.hProcess, &code);
    else
        ::TerminateProcess(info.hProcess, 99);
    ::WaitForSingleObject(info.hProcess, 30000);
    ::CloseHandle(info.hProcess);
    ::CloseHandle(info.hThread);
    return code;
}

ProgramResult RunProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::filesystem::path& out, const std::filesystem::path& err,
                         std::chrono::milliseconds limit, const std::optional<std::filesystem::path>&) {
    // Quotes keep an argument with a space whole: {"a", "b c"} becomes "a" "b c".
    std::wstring arguments;
    for (const std::string& arg : args)
        arguments += (arguments.empty() ? L"\"" : L" \"") + platform::ToUtf16(arg) + L"\"";
    ProgramResult result;
    PROCESS_INFORMATION info = StartProgram(program, arguments, out, err);
    // With no process, Status keeps its -1.
    if (info.hProcess) {
        const DWORD code = EndOf(info, DWORD(limit.count()));
        result.Status = code == STILL_ACTIVE ? -1 : static_cast<long long>(code);
    }
    result.Out = ReadWholeFile(out);
    result.Err = ReadWholeFile(err);
    return result;
}

} // namespace rig
