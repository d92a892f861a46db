#pragma once
// A program of the build run to its end by a test, its standard output and
// error in files; one file per system (ProgramRunPosix.cpp,
// ProgramRunWin32.cpp).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rig {

struct ProgramResult {
    long long Status = -1; // the exit status; -1 when it ran past its limit and was ended
    std::string Out, Err;
};

// Runs `program` with `args` (UTF-8) until it ends or `limit` passes (it is
// ended then), its standard output into the file `out` and its standard
// error into `err`, and gives what it wrote there. `config`, when given, is
// where a Linux program looks for its settings (XDG_CONFIG_HOME, the port
// map); Windows programs keep theirs elsewhere.
ProgramResult RunProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::filesystem::path& out, const std::filesystem::path& err,
                         std::chrono::milliseconds limit,
                         const std::optional<std::filesystem::path>& config = std::nullopt);

} // namespace rig
