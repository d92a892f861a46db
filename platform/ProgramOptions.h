#pragma once
// What a program reads from its command line.
#include <string>
#include <vector>

namespace platform {

// The arguments the program was started with (without its own name), in
// order and in UTF-8, whatever the system hands them over in.
std::vector<std::string> ProgramOptions(int argc, char** argv);

} // namespace platform
