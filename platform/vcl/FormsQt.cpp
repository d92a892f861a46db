#include "platform/vcl/Forms.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QScreen>

#include "platform/vcl/DisplayQt.h"
#include "platform/vcl/QtHandles.h"

namespace vcl {
namespace {

using qt::FromQ;
using qt::ToQ;

// The top-level widget of a form; tells the form when it has been closed.
class FormWidget : public QWidget {
public:
    std::function<void()> OnClosed;

protected:
    void closeEvent(QCloseEvent* e) override {
        QWidget::closeEvent(e);
        if (e->isAccepted() && OnClosed)
            OnClosed();
    }
};

FormWidget* WidgetOfForm(const TForm* form) {
    return static_cast<FormWidget*>(qt::WidgetOf(form));
}

} // namespace

// ---- TForm ----

TForm::TForm(TComponent* owner)
    : TWinControl(owner, std::make_unique<TControlHandle>(new FormWidget)),
      Caption([this] { return FromQ(WidgetOfForm(this)->windowTitle()); },
              [this](const String& v) { WidgetOfForm(this)->setWindowTitle(ToQ(v)); }),
      ClientWidth([this] { return WidgetOfForm(this)->width(); },
                  [this](const int& v) { ResizeClient(v, WidgetOfForm(this)->height()); }),
      ClientHeight([this] { return WidgetOfForm(this)->height(); },
                   [this](const int& v) { ResizeClient(WidgetOfForm(this)->width(), v); }),
      BorderStyle([this] { return FBorderStyle; },
                  [this](const TFormBorderStyle& v) {
                      FBorderStyle = v;
                      ApplyBorderStyle();
                  }) {
    WidgetOfForm(this)->OnClosed = [this] { Closed(); };
    ApplyBorderStyle();
}

void TForm::ApplyBorderStyle() {
    QWidget* w = WidgetOfForm(this);
    const bool wasVisible = w->isVisible();
    const QSize size = w->size();
    if (FBorderStyle == bsDialog) {
        w->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
        w->setFixedSize(size);
    } else {
        w->setWindowFlags(Qt::Window);
        w->setMinimumSize(0, 0);
        w->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        w->resize(size);
    }
    if (wasVisible) // changing the flags hides a window
        w->show();
}

void TForm::Show() {
    WidgetOfForm(this)->show();
}

void TForm::Close() {
    WidgetOfForm(this)->close();
}

void TForm::ShowNormalAndActivate() {
    QWidget* w = WidgetOfForm(this);
    w->showNormal();
    w->raise();
    w->activateWindow();
}

void TForm::SetBounds(int left, int top, int width, int height) {
    QWidget* w = WidgetOfForm(this);
    // The frame around the client area, as far as it is known (nothing
    // before the window is first shown, or without a window manager).
    const QSize frame = w->frameGeometry().size() - w->size();
    w->move(left, top);
    ResizeClient(std::max(0, width - frame.width()), std::max(0, height - frame.height()));
}

void TForm::ResizeClient(int width, int height) {
    QWidget* w = WidgetOfForm(this);
    if (FBorderStyle == bsDialog)
        w->setFixedSize(width, height);
    else
        w->resize(width, height);
}

int TForm::GetLeft() const {
    return WidgetOfForm(this)->frameGeometry().x();
}
int TForm::GetTop() const {
    return WidgetOfForm(this)->frameGeometry().y();
}
int TForm::GetWidth() const {
    return WidgetOfForm(this)->frameGeometry().width();
}
int TForm::GetHeight() const {
    return WidgetOfForm(this)->frameGeometry().height();
}

// ---- TApplication ----

struct TApplicationHandle {
    std::unique_ptr<QApplication> App; // only when this object made it
    QEventLoop* RunLoop = nullptr;
};

namespace {
// The program does not read its command line; the toolkit gets only a name.
int appArgc = 1;
char appName[] = "qm5-demo";
char* appArgv[] = {appName, nullptr};
} // namespace

std::unique_ptr<TApplicationHandle, TApplication::HandleDelete> TApplication::NewHandle() {
    return std::unique_ptr<TApplicationHandle, HandleDelete>(new TApplicationHandle);
}

void TApplication::HandleDelete::operator()(TApplicationHandle* handle) const {
    delete handle;
}

void TApplication::Initialize() {
    if (QCoreApplication::instance())
        return;
    // No display name: the toolkit would append it to every window title.
    FHandle->App = qt::MakeApplication(appArgc, appArgv,
                                       "qm5-demo: no display to show the window on "
                                       "(DISPLAY is not set, or its X server cannot be reached)",
                                       2);
    QApplication::setQuitOnLastWindowClosed(false);
}

void TApplication::Run() {
    if (!FMainForm || !QCoreApplication::instance())
        return;
    FMainForm->Show();
    QEventLoop loop;
    FHandle->RunLoop = &loop;
    loop.exec();
    FHandle->RunLoop = nullptr;
}

void TApplication::MainFormClosed() {
    if (FHandle->RunLoop)
        FHandle->RunLoop->quit();
}

void TApplication::Finalize() {
    DestroyForms();
    FHandle->App.reset();
}

// ---- TScreen ----

namespace {
QSize PrimarySize() {
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->geometry().size() : QSize(0, 0);
}
} // namespace

TScreen::TScreen() : Width([] { return PrimarySize().width(); }), Height([] { return PrimarySize().height(); }) {}

} // namespace vcl
