#include "platform/vcl/Forms.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QScreen>
#include <algorithm>

#include "platform/vcl/DisplayQt.h"
#include "platform/vcl/QtHandles.h"

namespace vcl {
namespace {

using qt::FromQ;
using qt::ToQ;

// The top-level widget of a form; tells the form when it has been closed
// or resized.
class FormWidget : public QWidget {
public:
    std::function<void()> OnClosed;
    std::function<void()> OnResized;

protected:
    void closeEvent(QCloseEvent* e) override {
        QWidget::closeEvent(e);
        if (e->isAccepted() && OnClosed)
            OnClosed();
    }
    void resizeEvent(QResizeEvent* e) override {
        QWidget::resizeEvent(e);
        if (OnResized)
            OnResized();
    }
};

// The layer's key for the toolkit's; 0 for keys the layer does not name.
TKey KeyOf(int key) {
    if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9) || key == Qt::Key_Space)
        return TKey(key); // the same codes
    switch (key) {
    case Qt::Key_Escape:
        return vkEscape;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return vkReturn;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return vkTab;
    case Qt::Key_Backspace:
        return vkBack;
    default:
        return 0;
    }
}

// Sees the keys of a form's window before its widgets do: each key once,
// where the toolkit delivers it first (the focus widget, or the form
// without one), not again as it passes up to the parents.
class KeyPreview : public QObject {
public:
    KeyPreview(QWidget* form, std::function<bool(TKey, TShiftState)> keyDown)
        : QObject(form), FForm(form), FKeyDown(std::move(keyDown)) {
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* target, QEvent* event) override {
        if (event->type() != QEvent::KeyPress)
            return false;
        QWidget* first = FForm->focusWidget() ? FForm->focusWidget() : FForm;
        if (target != first)
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        const TKey code = KeyOf(key->key());
        if (code == 0)
            return false;
        const Qt::KeyboardModifiers held = key->modifiers();
        return FKeyDown(code, {bool(held & Qt::ShiftModifier), bool(held & Qt::ControlModifier),
                               bool(held & Qt::AltModifier)});
    }

private:
    QWidget* FForm;
    std::function<bool(TKey, TShiftState)> FKeyDown;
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
    FormWidget* w = WidgetOfForm(this);
    w->OnClosed = [this] { Closed(); };
    w->OnResized = [this] { Resized(); };
    new KeyPreview(w, [this](TKey key, TShiftState shift) { return KeyDown(key, shift); });
    ApplyBorderStyle();
}

void TForm::AppendSystemMenuItem(std::size_t index, const String& caption) {
    FormWidget* w = WidgetOfForm(this);
    if (w->contextMenuPolicy() != Qt::CustomContextMenu) {
        // A right click where no control is: the form's own items.
        w->setContextMenuPolicy(Qt::CustomContextMenu);
        QObject::connect(w, &QWidget::customContextMenuRequested, w, [w](const QPoint& at) {
            if (!w->childAt(at))
                QMenu::exec(w->actions(), w->mapToGlobal(at), nullptr, w);
        });
    }
    auto* item = new QAction(ToQ(caption), w);
    QObject::connect(item, &QAction::triggered, w, [this, index] { SystemMenuItemChosen(index); });
    w->addAction(item);
}

void TForm::SetMinClientSize(int width, int height) {
    FMinClientWidth = std::max(0, width);
    FMinClientHeight = std::max(0, height);
    WidgetOfForm(this)->setMinimumSize(FMinClientWidth, FMinClientHeight);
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
