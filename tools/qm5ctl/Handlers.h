#pragma once
// What each qm5ctl command does, one function a command, named in its row
// of the table of commands (Commands.h). Each returns the program's exit
// status; what goes wrong is said on standard error in one line.
#include <string>
#include <vector>

#include "Options.h"

namespace qm5ctl {

int RunHelp(const CommandLineOptions& options);
int RunVersion(const CommandLineOptions& options);
int RunCheck(const CommandLineOptions& options);
int RunValue(const CommandLineOptions& options);
int RunPeak(const CommandLineOptions& options);
int RunFrequency(const CommandLineOptions& options);
// zero-shift, peak-hold: sends options.Setting.
int RunSetting(const CommandLineOptions& options);
int RunLog(const CommandLineOptions& options);
int RunPlot(const CommandLineOptions& options);
int RunPorts(const CommandLineOptions& options);
int RunSelfTest(const CommandLineOptions& options);
int RunMap(const CommandLineOptions& options);

// The whole program: reads the command line and carries out its command.
int RunCommandLine(const std::vector<std::string>& args);

} // namespace qm5ctl
