#include "platform/vcl/ExtCtrls.h"

#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QPolygon>

#include <algorithm>

#include "platform/vcl/Graphics.h"
#include "platform/vcl/QtHandles.h"

namespace vcl {

std::unique_ptr<TTimerHandle, TTimer::HandleDelete> TTimer::NewHandle() {
    std::unique_ptr<TTimerHandle, HandleDelete> handle(new TTimerHandle);
    // Precise: a coarse timer may stretch each period by up to 5 %.
    handle->Timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&handle->Timer, &QTimer::timeout, &handle->Timer, [this] { Tick(); });
    return handle;
}

void TTimer::HandleDelete::operator()(TTimerHandle* handle) const {
    delete handle;
}

void TTimer::Update() {
    // A fresh period every time, as when the timer is set anew.
    FHandle->Timer.stop();
    if (FEnabled && FInterval > 0)
        FHandle->Timer.start(int(std::min<unsigned>(FInterval, 0x7fffffffu)));
}

void TTimer::Tick() {
    if (FInTick)
        return;
    FInTick = true;
    QPointer<QTimer> alive = &FHandle->Timer; // the handler may delete this timer
    FireEvent(OnTimer, this);
    if (alive)
        FInTick = false;
}

// ---- TPaintBox ----

namespace {

QColor ToQColor(TColor color) {
    return QColor(int((color >> 16) & 0xFF), int((color >> 8) & 0xFF), int(color & 0xFF));
}

QPolygon ToQPolygon(std::span<const TPoint> points) {
    QPolygon polygon;
    polygon.reserve(qsizetype(points.size()));
    for (const TPoint& p : points)
        polygon.append(QPoint(p.X, p.Y));
    return polygon;
}

// The canvas on a QPainter; the toolkit scales to the screen itself.
class PainterCanvas : public TCanvas {
public:
    PainterCanvas(QPainter& painter, const TPaintBox& box) : FPainter(painter), FBox(box) {}

    void Polyline(std::span<const TPoint> points) override {
        FPainter.save();
        FPainter.setRenderHint(QPainter::Antialiasing, true);
        QPen pen(ToQColor(Pen.Color), std::max(1, Pen.Width), Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
        FPainter.setPen(pen);
        FPainter.setBrush(Qt::NoBrush);
        // A line of odd width on the pixels of its coordinates, not across two.
        if (pen.width() % 2)
            FPainter.translate(0.5, 0.5);
        FPainter.drawPolyline(ToQPolygon(points));
        FPainter.restore();
    }
    void FillRect(const TRect& rect) override {
        FPainter.fillRect(QRect(rect.Left, rect.Top, rect.Width(), rect.Height()), ToQColor(Brush.Color));
    }
    void FillPolygon(std::span<const TPoint> points) override {
        FPainter.save();
        FPainter.setPen(Qt::NoPen);
        FPainter.setBrush(ToQColor(Brush.Color));
        FPainter.drawPolygon(ToQPolygon(points));
        FPainter.restore();
    }
    void TextOut(int x, int y, const String& text) override {
        const QFont font = CurrentFont();
        FPainter.save();
        FPainter.setFont(font);
        FPainter.setPen(ToQColor(Font.Color));
        FPainter.drawText(QPoint(x, y + QFontMetrics(font).ascent()), qt::ToQ(text));
        FPainter.restore();
    }
    int TextWidth(const String& text) override {
        return QFontMetrics(CurrentFont()).horizontalAdvance(qt::ToQ(text));
    }
    int TextHeight(const String&) override {
        return QFontMetrics(CurrentFont()).height();
    }
    void SetClip(const TRect& rect) override {
        FPainter.setClipRect(QRect(rect.Left, rect.Top, rect.Width(), rect.Height()));
    }
    void ResetClip() override {
        FPainter.setClipping(false);
    }

private:
    // The canvas font as the control's font makes it (TFont::Apply).
    QFont CurrentFont() const {
        const TCanvasFont resolved = FBox.ResolvedFont(Font);
        QFont font;
        font.setFamilies(qt::FontFamiliesFor(resolved.Name));
        font.setPixelSize(resolved.Height);
        font.setBold(resolved.Bold);
        return font;
    }

    QPainter& FPainter;
    const TPaintBox& FBox;
};

class PaintBoxWidget : public QWidget {
public:
    TPaintBox* Box = nullptr;

protected:
    void paintEvent(QPaintEvent*) override {
        if (!Box)
            return;
        QPainter painter(this);
        PainterCanvas canvas(painter, *Box);
        Box->Paint(canvas);
    }
};

} // namespace

TPaintBox::TPaintBox(TComponent* owner) : TControl(owner, std::make_unique<TControlHandle>(new PaintBoxWidget)) {
    static_cast<PaintBoxWidget*>(qt::WidgetOf(this))->Box = this;
}

void TPaintBox::Invalidate() {
    if (QWidget* w = qt::WidgetOf(this))
        w->update();
}

TPixels TPaintBox::PaintToPixels() {
    QWidget* w = qt::WidgetOf(this);
    QImage image(std::max(1, w->width()), std::max(1, w->height()), QImage::Format_RGB32);
    // What shows where the handler draws nothing: the window's background.
    image.fill(w->palette().color(QPalette::Window));
    {
        QPainter painter(&image);
        PainterCanvas canvas(painter, *this);
        Paint(canvas);
    }
    TPixels pixels{image.width(), image.height(), {}};
    pixels.Colors.reserve(std::size_t(image.width()) * std::size_t(image.height()));
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            pixels.Colors.push_back(TColor(row[x]) & 0xFFFFFF);
    }
    return pixels;
}

void TPaintBox::SetAccessibleText(const String& text) {
    // The toolkit tells a screen reader of the change itself.
    qt::WidgetOf(this)->setAccessibleName(qt::ToQ(text));
}

String TPaintBox::AccessibleText() const {
    return qt::FromQ(qt::WidgetOf(this)->accessibleName());
}

} // namespace vcl
