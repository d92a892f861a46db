// QM5 Demo: the entry point. Only one copy runs; a second one points the
// user at the first and ends with exit code 1.
#include "app/Demo_Main.h"
#include "platform/PortAssign.h"
#include "platform/ProgramOptions.h"
#include "platform/instance/SingleInstance.h"
#include "platform/vcl/Dialogs.h"
#include "platform/vcl/Forms.h"

#include <cstdio>
#include <string>

using namespace vcl;

namespace {

constexpr const char* kUsage = "Usage: qm5-demo [--ports | --help]\n"
                               "Operates the QM5 measuring unit over a serial port, COM1 to COM20.\n"
                               "\n"
                               "  --ports  gives each USB serial adapter without a COM number the lowest free\n"
                               "           one from COM3 up, lists what COM1 to COM20 reach and whether you\n"
                               "           may open them, and exits\n"
                               "  --help   prints this text and exits\n"
                               "\n"
                               "Both work without a display (over SSH, for example). Without options the\n"
                               "program opens its window.\n";

} // namespace

int main(int argc, char** argv) {
    // Before anything of the window, so that these need no display.
    for (const std::string& option : platform::ProgramOptions(argc, argv)) {
        if (option == "--help" || option == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (option == "--ports") {
            platform::AssignAdapterPorts();
            std::fputs(platform::PortTableText(platform::ListPorts()).c_str(), stdout);
            return 0;
        }
    }
    if (platform::ClaimInstanceMarker("QM5_Demo") == platform::TInstanceClaim::OtherRunning) {
        // The running copy's application window answers only once it is up;
        // while it is still starting, this copy just ends.
        if (platform::FindRunningCopy("QM5_Demo")) {
            ShowMessageBox("QM5_Demoはすでに起動しています", "QM5_Demo", mbIconError | mbOK);
            platform::ShowRunningCopy("QM5_Demo");
        }
        return 1;
    }
    // USB adapters plugged in while the program was not running get their
    // numbers before the window lists the ports.
    platform::AssignAdapterPorts();

    try {
        Application->Initialize();
        Application->Title = "QM5_Demo";
        platform::PublishApplicationWindow("QM5_Demo", [] {
            if (TForm* form = Application->MainForm())
                form->ShowNormalAndActivate();
        });
        Application->CreateForm(FormMain);
        Application->Run();
    } catch (const Exception& e) {
        Application->ShowException(e);
    }
    Application->Finalize();
    return 0;
}
