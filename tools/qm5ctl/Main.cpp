// qm5ctl: the QM5 unit from the command line, for scripts and data logging.
// One connection per run: open the port, check that a QM5 answers, carry
// out the command, close. See qm5ctl --help and the man page qm5ctl(1).
#include "Handlers.h"
#include "System.h"

int main(int argc, char** argv) {
    qm5ctl::sys::TreatClosedPipeAsWriteError();
    return qm5ctl::RunCommandLine(qm5ctl::sys::CommandLineArguments(argc, argv));
}
