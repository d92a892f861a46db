#pragma once
// The simulator's run: the unit on its port, and the loop that serves it
// until a signal ends it or the device goes away.
#include <cstdint>
#include <string>

#include "qm5sim/SimUnit.h"

namespace qm5sim {

// What the command line chose.
struct Options {
    unsigned Com = 3;
    bool ComGiven = false;
    std::string Device;
    std::uint32_t Baud = 115200;
    bool BaudGiven = false;
    bool Force = false;
    unsigned DelayMs = 0;
    UnitSettings Unit;
    int Verbosity = 1; // 0 quiet, 1 normal, 2 verbose
};

// Messages on standard error, prefixed "qm5sim: ": Say only at `level` or
// more verbose, Fail always.
void Say(int level, const std::string& text);
void Fail(const std::string& text);

// Serves the unit as `options` say; returns the process's exit code.
int RunSimulator(const Options& options);

} // namespace qm5sim
