#pragma once
// What the window program reads from its command line.
#include <string>
#include <vector>

namespace platform {

// The options the program was started with, in order. None on Windows: the
// program is a GUI program there, with no console to answer on, and reads no
// command line, as the original does (qm5ctl.exe lists the ports).
std::vector<std::string> ProgramOptions(int argc, char** argv);

} // namespace platform
