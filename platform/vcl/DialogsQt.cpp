#include "platform/vcl/Dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>

#include "platform/vcl/DisplayQt.h"
#include "platform/vcl/Forms.h"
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

// Tests that run the program as a process of its own set this variable to a
// file: each box is then appended to it ("caption<TAB>text") instead of
// waiting for a user to dismiss it.
bool LoggedForTests(const String& text, const String& caption) {
    const char* path = std::getenv("QM5_MESSAGE_BOX_LOG");
    if (!path || !path[0])
        return false;
    if (std::FILE* log = std::fopen(path, "a")) {
        std::fprintf(log, "%s\t%s\n", caption.c_str(), text.c_str());
        std::fclose(log);
    }
    return true;
}

// Without a display the box's text goes to standard error.
int ToStandardError(const String& text, const String& caption) {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
    return mrOk;
}

} // namespace

int ShowMessageBox(const String& text, const String& caption, unsigned flags) {
    if (TMessageBoxHandler handler = Installed())
        return handler(text, caption, flags);
    if (LoggedForTests(text, caption))
        return mrOk;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        if (!qt::DisplayReachable())
            return ToStandardError(text, caption);
        const String line = caption + ": " + text;
        auto temporary = qt::MakeApplication(argc, argv, line.c_str(), 1);
        return ShowBox(text, caption, flags);
    }
    if (!qobject_cast<QApplication*>(app)) {
        // Without widgets there is nothing to show a box with.
        return ToStandardError(text, caption);
    }
    return ShowBox(text, caption, flags);
}

bool ShowSaveFileBox(TForm* owner, const String& title, const TFileFilters& filters, String& fileName) {
    // The toolkit reads the patterns from the parentheses of a description,
    // separated by spaces.
    QStringList kinds;
    for (const auto& [description, patterns] : filters) {
        QString kind = qt::ToQ(description);
        if (!kind.contains('('))
            kind += " (" + qt::ToQ(patterns).replace(';', ' ') + ")";
        kinds.append(kind);
    }
    const QString chosen =
        QFileDialog::getSaveFileName(qt::WidgetOf(owner), qt::ToQ(title), qt::ToQ(fileName), kinds.join(";;"));
    if (chosen.isEmpty())
        return false;
    fileName = qt::FromQ(chosen);
    return true;
}

TMessageBoxHandler SetMessageBoxHandler(TMessageBoxHandler handler) {
    TMessageBoxHandler previous = std::move(Installed());
    Installed() = std::move(handler);
    return previous;
}

} // namespace vcl
