// QM5 Demo: the entry point. Only one copy runs; a second one points the
// user at the first and ends with exit code 1.
#include "app/Demo_Main.h"
#include "platform/instance/SingleInstance.h"
#include "platform/vcl/Dialogs.h"
#include "platform/vcl/Forms.h"

using namespace vcl;

int main() {
    if (platform::ClaimInstanceMarker("QM5_Demo") == platform::TInstanceClaim::OtherRunning) {
        // The running copy's application window answers only once it is up;
        // while it is still starting, this copy just ends.
        if (platform::FindRunningCopy("QM5_Demo")) {
            ShowMessageBox("QM5_Demoはすでに起動しています", "QM5_Demo", mbIconError | mbOK);
            platform::ShowRunningCopy("QM5_Demo");
        }
        return 1;
    }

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
