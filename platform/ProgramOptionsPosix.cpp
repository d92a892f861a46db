/*
 * Copies the arguments after the program name; argc 0 gives an empty list.
 */
#include "ProgramOptions.h"

namespace platform {

std::vector<std::string> ProgramOptions(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

bool WindowProgramHasConsole() {
    return true;
}

} // namespace platform
