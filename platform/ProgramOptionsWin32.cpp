#include "ProgramOptions.h"

namespace platform {

std::vector<std::string> ProgramOptions(int, char**) {
    return {};
}

} // namespace platform
