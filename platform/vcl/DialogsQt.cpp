#include "platform/vcl/Dialogs.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>

#include "platform/vcl/QtHandles.h"

namespace vcl {
namespace {

TMessageBoxHandler& Installed() {
    static TMessageBoxHandler handler;
    return handler;
}

QMessageBox::Icon IconOf(unsigned flags) {
    switch (flags & 0xF0u) {
    case mbIconError:
        return QMessageBox::Critical;
    case mbIconWarning:
        return QMessageBox::Warning;
    case mbIconInformation:
        return QMessageBox::Information;
    default:
        return QMessageBox::NoIcon;
    }
}

int ShowBox(const String& text, const String& caption, unsigned flags) {
    // No owner window: the box stands on its own, modal to the program.
    QMessageBox box(IconOf(flags), qt::ToQ(caption), qt::ToQ(text), QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.exec();
    return mrOk;
}

// A copy that has not made its application object yet (a second copy
// reporting the first) gets one just for the box.
int argc = 1;
char name[] = "qm5-demo";
char* argv[] = {name, nullptr};

} // namespace

int ShowMessageBox(const String& text, const String& caption, unsigned flags) {
    if (TMessageBoxHandler handler = Installed())
        return handler(text, caption, flags);
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        QApplication temporary(argc, argv);
        return ShowBox(text, caption, flags);
    }
    if (!qobject_cast<QApplication*>(app)) {
        // Without widgets there is nothing to show a box with.
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
        return mrOk;
    }
    return ShowBox(text, caption, flags);
}

TMessageBoxHandler SetMessageBoxHandler(TMessageBoxHandler handler) {
    TMessageBoxHandler previous = std::move(Installed());
    Installed() = std::move(handler);
    return previous;
}

} // namespace vcl
