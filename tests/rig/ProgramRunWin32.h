#pragma once
// Programs of the build started by a test on Windows, left running while it
// works them (ProgramRun.h runs one to its end).
#include <windows.h>

#include <filesystem>
#include <string>

namespace rig {

// Starts `program` with the command line `arguments` (quoted as they need),
// its standard output into the file `out` and its standard error into `err`
// (one file when they are the same), and leaves it running. A program that
// cannot start fails the test and gives no process.
PROCESS_INFORMATION StartProgram(const std::filesystem::path& program, const std::wstring& arguments,
                                 const std::filesystem::path& out, const std::filesystem::path& err);

// Waits up to `limitMs` for the end of a program StartProgram started (it is
// ended otherwise) and gives its exit code: STILL_ACTIVE when it had to be
// ended.
DWORD EndOf(PROCESS_INFORMATION& info, DWORD limitMs);

} // namespace rig
