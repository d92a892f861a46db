// The message loop of the Qt controls, as code that waits sees it.
#include "platform/vcl/Messages.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <map>
#include <memory>
#include <poll.h>

namespace vcl {
namespace {
bool OnWindowThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// The watches on descriptors, kept from one wait to the next: making and
// removing a watch wakes the event loop each time (system calls and a pass
// of the loop for nothing, several times a measuring tick). A watch stays
// until its descriptor is forgotten; one that fires while no wait wants it
// is switched off, so input that nobody waits for cannot keep the loop busy.
struct TWatch {
    QPointer<QSocketNotifier> Notifier; // the application's child: it ends with it
    int Waits = 0;                      // waits up the stack that watch it
    ~TWatch() { delete Notifier.data(); }
};
std::map<int, std::shared_ptr<TWatch>> FWatches;

std::shared_ptr<TWatch> WatchFor(int fd) {
    std::shared_ptr<TWatch>& watch = FWatches[fd];
    if (!watch || !watch->Notifier) {
        watch = std::make_shared<TWatch>();
        TWatch* w = watch.get();
        w->Notifier = new QSocketNotifier(fd, QSocketNotifier::Read, QCoreApplication::instance());
        QObject::connect(w->Notifier, &QSocketNotifier::activated, w->Notifier, [w] {
            if (w->Waits == 0)
                w->Notifier->setEnabled(false);
        });
    } else if (!watch->Notifier->isEnabled()) {
        watch->Notifier->setEnabled(true);
    }
    return watch;
}

void Forget(int fd) {
    auto it = FWatches.find(fd);
    if (it == FWatches.end())
        return;
    if (it->second->Notifier)
        it->second->Notifier->setEnabled(false);
    FWatches.erase(it); // a wait up the stack that still holds it sees it off
}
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
    std::shared_ptr<TWatch> watch;
    if (fd >= 0) {
        watch = WatchFor(fd);
        ++watch->Waits;
    }
    QTimer deadline;
    deadline.setTimerType(Qt::PreciseTimer);
    deadline.setSingleShot(true);
    deadline.start(int(timeoutMs));
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (watch)
        --watch->Waits;
}

void ForgetWaitable(TWaitable waitable) {
    const int fd = int(waitable);
    if (OnWindowThread())
        Forget(fd);
    else if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app, [fd] { Forget(fd); }, Qt::QueuedConnection);
}

} // namespace vcl
