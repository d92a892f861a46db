#include "ProgramOptions.h"
#include "Utf16Win32.h"

#include <windows.h>

#include <shellapi.h>

namespace platform {

std::vector<std::string> ProgramOptions(int argc, char** argv) {
    // The wide command line: every character of a file name, whatever the
    // system's code page (a shortcut's target holds any path).
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide)
        return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i)
        args.push_back(ToUtf8(wide[i]));
    ::LocalFree(wide);
    return args;
}

bool WindowProgramHasConsole() {
    return false;
}

} // namespace platform
