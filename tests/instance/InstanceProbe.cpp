// Starts like the program does, but reports on stdout instead of showing
// windows and boxes, so that tests can run it as a real process:
//   FOUND        another copy runs and answered (the program shows its box here)
//   HELD         this copy holds the marker and waits for "publish" on stdin
//   UNPUBLISHED  publishing failed (the copy runs without the rendezvous)
//   READY        this copy runs its event loop
//   SHOW         a second copy asked this one to come to the front
// A second copy exits 1; the first runs until its stdin closes and exits 0.
#include "platform/instance/SingleInstance.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <string>
#include <unistd.h>

namespace {

const std::string kName = "QM5_Demo";

void Say(const std::string& word) {
    const std::string line = word + "\n";
    [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
}

void Publish() {
    if (!platform::PublishApplicationWindow(kName, [] { Say("SHOW"); }))
        Say("UNPUBLISHED");
    Say("READY");
}

} // namespace

int main(int argc, char** argv) {
    const bool publishOnRequest = argc > 1 && std::string(argv[1]) == "--publish-on-request";

    if (platform::ClaimInstanceMarker(kName) == platform::TInstanceClaim::OtherRunning) {
        if (platform::FindRunningCopy(kName)) {
            Say("FOUND");
            platform::ShowRunningCopy(kName);
        }
        return 1;
    }

    QCoreApplication app(argc, argv);
    if (publishOnRequest)
        Say("HELD");
    else
        Publish();

    std::string input;
    QSocketNotifier stdinNotifier(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&stdinNotifier, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof(buffer));
        if (count <= 0) {
            stdinNotifier.setEnabled(false);
            app.quit();
            return;
        }
        input.append(buffer, static_cast<std::size_t>(count));
        for (std::size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1)) {
            if (input.compare(0, end, "publish") == 0)
                Publish();
        }
    });
    return app.exec();
}
