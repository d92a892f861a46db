// QM5 Demo: the entry point. Only one copy runs; a second one points the
// user at the first and ends with exit code 1.
#include "app/Demo_Main.h"
#include "app/Demo_Trend.h"
#include "app/WindowLog.h"
#include "ports/PortAssign.h"
#include "platform/ProgramOptions.h"
#include "platform/instance/SingleInstance.h"
#include "platform/vcl/Dialogs.h"
#include "platform/vcl/Forms.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

using namespace vcl;

namespace {

constexpr const char* kUsage = "Usage: qm5-demo [--log FILE] [--trend] [--ports | --help]\n"
                               "Operates the QM5 measuring unit over a serial port, COM1 to COM20.\n"
                               "\n"
                               "  --log FILE  the window records every reading it shows while measuring and\n"
                               "              what you do in FILE (CSV, as qm5ctl log writes it; qm5ctl plot\n"
                               "              draws it). A file that cannot be written (or that is no file\n"
                               "              on a disk, such as a pipe) ends the program with exit code 2\n"
                               "  --trend     also opens the trend window (Ctrl+T in the window opens it too)\n"
                               "  --ports     gives each USB serial adapter without a COM number the lowest\n"
                               "              free one from COM3 up, lists what COM1 to COM20 reach and\n"
                               "              whether you may open them, and exits\n"
                               "  --help      prints this text and exits\n"
                               "\n"
                               "--ports and --help work without a display (over SSH, for example). Without\n"
                               "them the program opens its window.\n";

// How long the end of the program waits for the record's last lines.
constexpr std::uint32_t kRecordFinishMs = 10000;

} // namespace

int main(int argc, char** argv) {
    // Before anything of the window, so that these need no display.
    const std::vector<std::string> options = platform::ProgramOptions(argc, argv);
    std::optional<std::string> logPath;
    bool showTrend = false;
    for (std::size_t i = 0; i < options.size(); ++i) {
        const std::string& option = options[i];
        if (option == "--log" || option.rfind("--log=", 0) == 0) {
            logPath = option == "--log" ? (i + 1 < options.size() ? options[++i] : "") : option.substr(6);
            if (logPath->empty()) {
                ShowMessageBox("記録ファイル名がありません:--log ファイル名", "QM5 Demo", mbIconError | mbOK);
                return 2;
            }
            continue;
        }
        if (option == "--trend") {
            showTrend = true;
            continue;
        }
        if (!platform::WindowProgramHasConsole())
            continue;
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
    // The record the user asked for, or no run: opened only now, so that a
    // second copy never empties the running one's file.
    TRecordFile logFile;
    TWindowLog log(logFile, logPath.value_or(""));
    if (logPath) {
        std::string message;
        if (!logFile.Create(*logPath)) {
            ShowMessageBox("記録ファイルが作成できません:" + *logPath + "\n" + logFile.Failure(), "QM5 Demo",
                           mbIconError | mbOK);
            return 2;
        }
        if (!log.Begin(message)) {
            ShowMessageBox(message, "QM5 Demo", mbIconError | mbOK);
            return 2;
        }
    }
    // USB adapters plugged in while the program was not running get their
    // numbers before the window lists the ports.
    platform::AssignAdapterPorts();

    Trend trend; // outlives the windows
    try {
        Application->Initialize();
        Application->Title = "QM5_Demo";
        platform::PublishApplicationWindow("QM5_Demo", [] {
            if (TForm* form = Application->MainForm())
                form->ShowNormalAndActivate();
        });
        Application->CreateForm(FormMain);
        // The record (when asked for) and the trend see the same readings:
        // the trend keeps the last hour also while its window is closed.
        log.Attach(FormMain);
        BindTrendWindow(FormMain, log, trend);
        if (showTrend)
            ShowTrendWindow(log, trend);
        Application->Run(); // Finalize closes the trend window with the main one
    } catch (const Exception& e) {
        Application->ShowException(e);
    }
    Application->Finalize();
    // The last lines go to the disk before the program ends; a disk that
    // takes none of them for this long (a share gone away) is not waited for.
    if (logPath && !log.Finish(kRecordFinishMs))
        std::_Exit(2);
    return 0;
}
