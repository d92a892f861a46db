// The message loop of the Qt controls, as code that waits sees it.
#include "platform/vcl/Messages.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <optional>
#include <poll.h>
#include <vector>

namespace vcl {
namespace {
bool OnWindowThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// The descriptors that waits further up the stack are watching.
std::vector<QSocketNotifier*> FActiveNotifiers;
} // namespace

void ProcessMessages() {
    if (!OnWindowThread())
        return;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void WaitForSignalOrMessages(TWaitable waitable, std::uint32_t timeoutMs) {
    const int fd = waitable >= 0 ? int(waitable) : -1;
    if (timeoutMs == 0)
        return;
    if (!OnWindowThread()) {
        pollfd watch{fd, POLLIN, 0};
        ::poll(fd >= 0 ? &watch : nullptr, fd >= 0 ? 1 : 0, int(timeoutMs));
        return;
    }
    // One pass of the event loop that is allowed to sleep: it wakes for the
    // descriptor, for the deadline timer, or for any window event, and
    // handles whatever woke it.
    std::optional<QSocketNotifier> notifier;
    if (fd >= 0) {
        notifier.emplace(fd, QSocketNotifier::Read);
        FActiveNotifiers.push_back(&*notifier);
    }
    QTimer deadline;
    deadline.setTimerType(Qt::PreciseTimer);
    deadline.setSingleShot(true);
    deadline.start(int(timeoutMs));
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (notifier)
        FActiveNotifiers.erase(std::find(FActiveNotifiers.begin(), FActiveNotifiers.end(), &*notifier));
}

void ForgetWaitable(TWaitable waitable) {
    const int fd = int(waitable);
    for (QSocketNotifier* notifier : FActiveNotifiers)
        if (notifier->socket() == fd)
            notifier->setEnabled(false);
}

} // namespace vcl
