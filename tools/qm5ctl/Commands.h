#pragma once
// The commands of qm5ctl, one row each: the word that names it, the words
// that may follow it and how they are read, the options that go with it,
// its lines in the help and the function that carries it out. The help
// text, the command line reader and the dispatch are made from this table,
// so a command is named, read, documented and carried out in one row; a row
// without its help or its handler does not build.
#include <span>
#include <string>
#include <vector>

#include "Options.h"

namespace qm5ctl {

// The options that go with a command, besides --help and --version.
enum TOptionUse : unsigned {
    UsesNothing = 0,
    UsesUnit = 1,   // --port, --baud: it talks to the unit
    UsesOutput = 2, // -o, --output: it writes a file
    UsesLog = 4,    // --interval, --duration, --count, --peak, --reconnect, --same-unit
    UsesMap = 8     // --remove, --force
};

// A word a setting command takes, and the unit command it sends.
struct TSettingWord {
    const char* Word;
    TUnitCommandId Command;
};

struct TCommand;

// Reads the words after the command's name into `options`; one line that
// says what is wrong, empty when they read. A reference: a row without its
// reader or its handler does not build.
using TReadOperands = std::string (&)(const TCommand& command, const std::vector<std::string>& operands,
                                      CommandLineOptions& options);
// Carries the command out; the program's exit status.
using TRunCommand = int (&)(const CommandLineOptions& options);

struct TCommand {
    CommandKind Kind;
    const char* Name;        // the word on the command line; nullptr for one asked for by an option only
    const char* Switches[2]; // options that ask for it alone, whatever else the line holds (--help)
    const char* Operands;    // what may follow the name, as the help writes it ("" for nothing)
    const char* Help;        // what it does, as the help says it ('\n' between its lines)
    TReadOperands ReadOperands;
    std::span<const TSettingWord> Settings; // a setting command's words; empty for the others
    unsigned Uses;                          // TOptionUse
    TRunCommand Run;
};

// Every command, in the order of CommandKind.
std::span<const TCommand> Commands();
const TCommand& CommandOf(CommandKind kind);
// The command a word on the command line names, or nullptr.
const TCommand* CommandNamed(const std::string& name);
// The command an option asks for alone (--help, --version), or nullptr.
const TCommand* CommandSwitched(const std::string& option);

// What `qm5ctl --help` prints.
std::string HelpText();

} // namespace qm5ctl
