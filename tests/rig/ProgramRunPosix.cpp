/*
 * Runs a child program to its end inside an inner scope, then reads its two output files back into
 * the result.
 */
#include "ProgramRun.h"

#include "ChildProcess.h"

namespace rig {

ProgramResult RunProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::filesystem::path& out, const std::filesystem::path& err,
                         std::chrono::milliseconds limit, const std::optional<std::filesystem::path>& config) {
    ProgramResult result;
    {
        ChildProcess child(program.string(), args, config, out, err);
        result.Status = child.Wait(limit); // ended when dropped, if it still runs
    }
    // Read only once the child has been dropped, so the files hold what it wrote up to its end.
    result.Out = ReadWholeFile(out);
    result.Err = ReadWholeFile(err);
    return result;
}

} // namespace rig
