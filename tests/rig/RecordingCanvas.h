#pragma once
// A canvas that draws nothing and records every call with the pen, brush
// and font it was made with, for tests of custom drawing. Text is measured
// as a fixed-width font would be: 7 pixels an ASCII character, 12 one of
// any other script, the font's height plus 2 high.
#include <string>
#include <vector>

#include "platform/vcl/Graphics.h"

namespace rig {

class RecordingCanvas final : public vcl::TCanvas {
public:
    enum class Kind { Polyline, FillRect, FillPolygon, TextOut, SetClip, ResetClip };
    struct Call {
        Kind What;
        std::vector<vcl::TPoint> Points; // Polyline, FillPolygon; TextOut: its corner
        vcl::TRect Rect;                 // FillRect, SetClip
        std::string Text;                // TextOut
        vcl::TPen Pen;
        vcl::TBrush Brush;
        vcl::TCanvasFont Font;
    };
    std::vector<Call> Calls;

    void Polyline(std::span<const vcl::TPoint> points) override { Add(Kind::Polyline, points); }
    void FillRect(const vcl::TRect& rect) override { Add(Kind::FillRect, {}, rect); }
    void FillPolygon(std::span<const vcl::TPoint> points) override { Add(Kind::FillPolygon, points); }
    void TextOut(int x, int y, const std::string& text) override {
        const vcl::TPoint at[] = {{x, y}};
        Add(Kind::TextOut, at, {}, text);
    }
    int TextWidth(const std::string& text) override {
        int width = 0;
        for (unsigned char c : text)
            width += c < 0x80 ? 7 : (c & 0xC0) == 0xC0 ? 12 : 0;
        return width;
    }
    int TextHeight(const std::string&) override { return (Font.Height ? Font.Height : 12) + 2; }
    void SetClip(const vcl::TRect& rect) override { Add(Kind::SetClip, {}, rect); }
    void ResetClip() override { Add(Kind::ResetClip); }

    // The calls of one kind, in order; with a pen colour, only those drawn
    // with it (lines) or in it (text: the font's colour; fills: the brush's).
    std::vector<Call> Of(Kind what) const {
        std::vector<Call> out;
        for (const Call& c : Calls)
            if (c.What == what)
                out.push_back(c);
        return out;
    }
    std::vector<Call> Of(Kind what, vcl::TColor color) const {
        std::vector<Call> out;
        for (const Call& c : Of(what))
            if ((what == Kind::TextOut ? c.Font.Color : what == Kind::Polyline ? c.Pen.Color : c.Brush.Color) == color)
                out.push_back(c);
        return out;
    }
    // The texts written, in order.
    std::vector<std::string> Texts() const {
        std::vector<std::string> out;
        for (const Call& c : Of(Kind::TextOut))
            out.push_back(c.Text);
        return out;
    }

private:
    void Add(Kind what, std::span<const vcl::TPoint> points = {}, vcl::TRect rect = {}, std::string text = {}) {
        Calls.push_back({what, {points.begin(), points.end()}, rect, std::move(text), Pen, Brush, Font});
    }
};

} // namespace rig
