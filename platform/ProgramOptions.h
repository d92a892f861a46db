#pragma once
// What a program reads from its command line.
#include <string>
#include <vector>

namespace platform {

// The arguments the program was started with (without its own name), in
// order and in UTF-8, whatever the system hands them over in.
std::vector<std::string> ProgramOptions(int argc, char** argv);

// Whether the window program answers options on a console (--help,
// --ports). Not on Windows: there it is a GUI program with no console to
// answer on and opens its window as without them (qm5ctl.exe lists the
// ports); it reads only --log.
bool WindowProgramHasConsole();

} // namespace platform
