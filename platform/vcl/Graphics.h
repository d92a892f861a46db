#pragma once
// Drawing on a control: a canvas with a pen, a brush and a font, as a paint
// box hands it to its OnPaint handler. The canvas names no toolkit type;
// each toolkit's file draws it (QPainter on Qt, GDI off-screen on Win32),
// and tests put a canvas in its place that records the calls.
#include <cstdint>
#include <span>
#include <vector>

#include "platform/vcl/SysUtils.h"

namespace vcl {

// 0xRRGGBB.
using TColor = std::uint32_t;
inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clWhite = 0xFFFFFF;

struct TPoint {
    int X = 0;
    int Y = 0;
    friend bool operator==(const TPoint&, const TPoint&) = default;
};

// Left and Top inside, Right and Bottom just outside.
struct TRect {
    int Left = 0;
    int Top = 0;
    int Right = 0;
    int Bottom = 0;
    int Width() const { return Right - Left; }
    int Height() const { return Bottom - Top; }
    friend bool operator==(const TRect&, const TRect&) = default;
};

struct TPen {
    TColor Color = clBlack;
    int Width = 1; // pixels at 96 dpi
    friend bool operator==(const TPen&, const TPen&) = default;
};

struct TBrush {
    TColor Color = clWhite;
    friend bool operator==(const TBrush&, const TBrush&) = default;
};

struct TCanvasFont {
    String Name;     // empty: the control's font face
    int Height = 0;  // character height in pixels at 96 dpi; 0: the control's
    bool Bold = false;
    TColor Color = clBlack;
    friend bool operator==(const TCanvasFont&, const TCanvasFont&) = default;
};

// A picture's pixels, row by row from the top, each 0xRRGGBB.
struct TPixels {
    int Width = 0;
    int Height = 0;
    std::vector<TColor> Colors;
    TColor At(int x, int y) const { return Colors[std::size_t(y) * std::size_t(Width) + std::size_t(x)]; }
};

// Coordinates are pixels at 96 dpi from the control's top left corner; the
// toolkit scales them to the monitor.
class TCanvas {
public:
    virtual ~TCanvas() = default;

    // Set before the calls that use them.
    TPen Pen;
    TBrush Brush;
    TCanvasFont Font;

    // Lines with the pen.
    virtual void Polyline(std::span<const TPoint> points) = 0;
    void Line(int x1, int y1, int x2, int y2) {
        const TPoint points[] = {{x1, y1}, {x2, y2}};
        Polyline(points);
    }
    // The rectangle filled with the brush, no outline.
    virtual void FillRect(const TRect& rect) = 0;
    // The polygon filled with the brush, no outline.
    virtual void FillPolygon(std::span<const TPoint> points) = 0;
    // Text in the font, its top left corner at (x, y), on no background.
    virtual void TextOut(int x, int y, const String& text) = 0;
    virtual int TextWidth(const String& text) = 0;
    virtual int TextHeight(const String& text) = 0;
    // Drawing outside `rect` is cut off until ResetClip.
    virtual void SetClip(const TRect& rect) = 0;
    virtual void ResetClip() = 0;
};

} // namespace vcl
