// Shows the main window in its start-up state and nothing else: for looking
// at the layout (scripts/screenshot.sh) while no unit is attached.
#include "app/Demo_Main.h"
#include "platform/vcl/Forms.h"

int main() {
    vcl::Application->Initialize();
    vcl::Application->Title = "QM5_Demo";
    vcl::Application->CreateForm(FormMain);
    vcl::Application->Run();
    vcl::Application->Finalize();
    return 0;
}
