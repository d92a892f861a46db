#include "platform/vcl/ExtCtrls.h"

#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QPolygon>

#include <algorithm>
#include <optional>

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
        // Smoothed where a segment slants; lines along the axes are crisp
        // as they are and cheaper drawn without.
        bool slants = false;
        for (std::size_t i = 1; i < points.size() && !slants; ++i)
            slants = points[i].X != points[i - 1].X && points[i].Y != points[i - 1].Y;
        FPainter.save();
        FPainter.setRenderHint(QPainter::Antialiasing, slants);
        QPen pen(ToQColor(Pen.Color), std::max(1, Pen.Width), Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
        FPainter.setPen(pen);
        FPainter.setBrush(Qt::NoBrush);
        // A smoothed line of odd width on the pixels of its coordinates, not
        // across two.
        if (slants && pen.width() % 2)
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
        FPainter.save();
        FPainter.setFont(CurrentFont());
        FPainter.setPen(ToQColor(Font.Color));
        FPainter.drawText(QPoint(x, y + Metrics().ascent()), qt::ToQ(text));
        FPainter.restore();
    }
    int TextWidth(const String& text) override {
        return Metrics().horizontalAdvance(qt::ToQ(text));
    }
    int TextHeight(const String&) override {
        return Metrics().height();
    }
    void SetClip(const TRect& rect) override {
        FPainter.setClipRect(QRect(rect.Left, rect.Top, rect.Width(), rect.Height()));
    }
    void ResetClip() override {
        FPainter.setClipping(false);
    }

private:
    // The canvas font as the control's font makes it (TFont::Apply); made
    // once for each font a paint uses.
    const QFont& CurrentFont() {
        if (!FFont || !(FFontOf == Font)) {
            const TCanvasFont resolved = FBox.ResolvedFont(Font);
            FFont.emplace();
            FFont->setFamilies(qt::FontFamiliesFor(resolved.Name));
            FFont->setPixelSize(resolved.Height);
            FFont->setBold(resolved.Bold);
            FMetrics.emplace(*FFont);
            FFontOf = Font;
        }
        return *FFont;
    }
    const QFontMetrics& Metrics() {
        CurrentFont();
        return *FMetrics;
    }

    std::optional<QFont> FFont;
    std::optional<QFontMetrics> FMetrics;
    TCanvasFont FFontOf;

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
    const int width = image.width(), height = image.height();
    TPixels pixels{width, height, {}};
    pixels.Colors.resize(std::size_t(width) * std::size_t(height));
    TColor* to = pixels.Colors.data();
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < width; ++x)
            *to++ = TColor(row[x]) & 0xFFFFFF;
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
