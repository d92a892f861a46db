#pragma once
// The toolkit side of the control layer, for the layer itself and for tests
// that look at the widgets. The program's own code never includes this.
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include "platform/vcl/Controls.h"
#include "platform/vcl/ExtCtrls.h"

namespace vcl {

struct TControlHandle {
    explicit TControlHandle(QWidget* widget) : Widget(widget) {}
    ~TControlHandle() { delete Widget.data(); }
    TControlHandle(const TControlHandle&) = delete;
    TControlHandle& operator=(const TControlHandle&) = delete;

    // Null once the widget went with a parent widget that was deleted first.
    QPointer<QWidget> Widget;
};

struct TTimerHandle {
    QTimer Timer;
};

namespace qt {

inline QWidget* WidgetOf(const TControl* control) {
    return control && control->Handle() ? control->Handle()->Widget.data() : nullptr;
}
inline QTimer* TimerOf(const TTimer* timer) {
    return timer ? &timer->Handle()->Timer : nullptr;
}

inline QString ToQ(const String& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}
inline String FromQ(const QString& s) {
    return s.toUtf8().toStdString();
}

// The font families to ask the toolkit for a face name: the name itself
// and, for the Japanese Windows faces, the metric-compatible IPA fonts.
QStringList FontFamiliesFor(const String& face);

} // namespace qt
} // namespace vcl
