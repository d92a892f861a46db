// The timer on Win32: the program's periodic timer (PeriodicTimerWin32.h),
// whose ticks come through every message loop, the system's own included.
// The paint box: a child window of its own class that draws off-screen
// through GDI and copies the picture in one go.
#include "platform/vcl/ExtCtrls.h"
#include "platform/vcl/Win32Handles.h"
// <windows.h> names TextOutW so; the canvas's TextOut is the layer's own.
#undef TextOut
#include "platform/vcl/Graphics.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace vcl {

std::unique_ptr<TTimerHandle, TTimer::HandleDelete> TTimer::NewHandle() {
    return std::unique_ptr<TTimerHandle, HandleDelete>(new TTimerHandle([this] { Tick(); }));
}

void TTimer::HandleDelete::operator()(TTimerHandle* handle) const {
    delete handle;
}

void TTimer::Update() {
    // A fresh period every time, as when the timer is set anew.
    FHandle->Start(FEnabled ? FInterval : 0);
}

// A tick due while the handler runs never gets here: the periodic timer
// drops it. The handler's waits leave the mouse and keys queued: a drag or a
// menu begun meanwhile starts after the tick, and the ticks go on in its loop.
void TTimer::Tick() {
    if (FEnabled) {
        win32::TInputHeld held;
        FireEvent(OnTimer, this);
    }
}

// ---- TPaintBox ----

namespace {

constexpr wchar_t kPaintBoxClass[] = L"QM5PaintBox";

COLORREF ToColorRef(TColor color) {
    return RGB((color >> 16) & 0xFF, (color >> 8) & 0xFF, color & 0xFF);
}

// The canvas on a GDI device context; 96-dpi coordinates scaled to the
// control's DPI.
class GdiCanvas : public TCanvas {
public:
    GdiCanvas(HDC dc, HWND wnd, const TPaintBox& box) : FDc(dc), FWnd(wnd), FBox(box) {}

    void Polyline(std::span<const TPoint> points) override {
        if (points.size() < 2)
            return;
        HPEN pen = ::CreatePen(PS_SOLID, Px(std::max(1, Pen.Width)), ToColorRef(Pen.Color));
        HGDIOBJ old = ::SelectObject(FDc, pen);
        const std::vector<POINT> scaled = Scaled(points);
        ::Polyline(FDc, scaled.data(), int(scaled.size()));
        ::SelectObject(FDc, old);
        ::DeleteObject(pen);
    }
    void FillRect(const TRect& rect) override {
        HBRUSH brush = ::CreateSolidBrush(ToColorRef(Brush.Color));
        const RECT r = Scaled(rect);
        ::FillRect(FDc, &r, brush);
        ::DeleteObject(brush);
    }
    void FillPolygon(std::span<const TPoint> points) override {
        if (points.size() < 3)
            return;
        HBRUSH brush = ::CreateSolidBrush(ToColorRef(Brush.Color));
        HGDIOBJ oldBrush = ::SelectObject(FDc, brush);
        HGDIOBJ oldPen = ::SelectObject(FDc, ::GetStockObject(NULL_PEN));
        const std::vector<POINT> scaled = Scaled(points);
        ::Polygon(FDc, scaled.data(), int(scaled.size()));
        ::SelectObject(FDc, oldPen);
        ::SelectObject(FDc, oldBrush);
        ::DeleteObject(brush);
    }
    void TextOut(int x, int y, const String& text) override {
        const std::wstring w = win32::ToUtf16(text);
        HGDIOBJ old = ::SelectObject(FDc, CurrentFont());
        ::SetBkMode(FDc, TRANSPARENT);
        ::SetTextColor(FDc, ToColorRef(Font.Color));
        ::TextOutW(FDc, Px(x), Px(y), w.c_str(), int(w.size()));
        ::SelectObject(FDc, old);
    }
    int TextWidth(const String& text) override {
        return win32::Unscale(FWnd, Extent(text).cx);
    }
    int TextHeight(const String& text) override {
        return win32::Unscale(FWnd, Extent(text).cy);
    }
    void SetClip(const TRect& rect) override {
        const RECT r = Scaled(rect);
        ::SelectClipRgn(FDc, nullptr);
        ::IntersectClipRect(FDc, r.left, r.top, r.right, r.bottom);
    }
    void ResetClip() override {
        ::SelectClipRgn(FDc, nullptr);
    }

private:
    int Px(int designed) const {
        return win32::Scale(FWnd, designed);
    }
    RECT Scaled(const TRect& rect) const {
        return {Px(rect.Left), Px(rect.Top), Px(rect.Right), Px(rect.Bottom)};
    }
    std::vector<POINT> Scaled(std::span<const TPoint> points) const {
        std::vector<POINT> scaled;
        scaled.reserve(points.size());
        for (const TPoint& p : points)
            scaled.push_back({Px(p.X), Px(p.Y)});
        return scaled;
    }
    // The canvas font as the control's font makes it (TFont::Apply).
    HFONT CurrentFont() const {
        const TCanvasFont font = FBox.ResolvedFont(Font);
        return win32::FontFor(font.Name, Px(font.Height), font.Bold);
    }
    SIZE Extent(const String& text) {
        const std::wstring w = win32::ToUtf16(text.empty() ? String("0") : text);
        HGDIOBJ old = ::SelectObject(FDc, CurrentFont());
        SIZE size{};
        ::GetTextExtentPoint32W(FDc, w.c_str(), int(w.size()), &size);
        ::SelectObject(FDc, old);
        if (text.empty())
            size.cx = 0;
        return size;
    }

    HDC FDc;
    HWND FWnd;
    const TPaintBox& FBox;
};

// Draws the whole control on `memory`, `client` in size, over the form's
// background (what shows where the handler draws nothing).
void DrawOn(HDC memory, const RECT& client, HWND wnd, TPaintBox& box) {
    ::FillRect(memory, &client, ::GetSysColorBrush(COLOR_BTNFACE));
    {
        GdiCanvas canvas(memory, wnd, box);
        box.Paint(canvas);
    }
    ::SelectClipRgn(memory, nullptr);
}

// Draws the whole control into a bitmap and copies it to the screen with
// one BitBlt: nothing shows half drawn.
void PaintOffScreen(HWND wnd, TPaintBox& box) {
    PAINTSTRUCT ps;
    HDC screen = ::BeginPaint(wnd, &ps);
    RECT client{};
    ::GetClientRect(wnd, &client);
    if (client.right > 0 && client.bottom > 0) {
        HDC memory = ::CreateCompatibleDC(screen);
        HBITMAP bitmap = ::CreateCompatibleBitmap(screen, client.right, client.bottom);
        HGDIOBJ old = ::SelectObject(memory, bitmap);
        DrawOn(memory, client, wnd, box);
        ::BitBlt(screen, 0, 0, client.right, client.bottom, memory, 0, 0, SRCCOPY);
        ::SelectObject(memory, old);
        ::DeleteObject(bitmap);
        ::DeleteDC(memory);
    }
    ::EndPaint(wnd, &ps);
}

LRESULT CALLBACK PaintBoxProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_ERASEBKGND: // the paint covers every pixel
        return 1;
    case WM_PAINT:
        if (auto* box = dynamic_cast<TPaintBox*>(win32::ControlOf(wnd))) {
            PaintOffScreen(wnd, *box);
            return 0;
        }
        break;
    default:
        break;
    }
    return ::DefWindowProcW(wnd, msg, wParam, lParam);
}

std::unique_ptr<TControlHandle> MakePaintBoxHandle() {
    static const ATOM registered = [] {
        WNDCLASSEXW cls{};
        cls.cbSize = sizeof(cls);
        cls.style = CS_HREDRAW | CS_VREDRAW; // a new size draws anew
        cls.lpfnWndProc = PaintBoxProc;
        cls.hInstance = ::GetModuleHandleW(nullptr);
        cls.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
        cls.lpszClassName = kPaintBoxClass;
        return ::RegisterClassExW(&cls);
    }();
    (void)registered;
    return win32::MakeHandle(kPaintBoxClass, 0);
}

} // namespace

TPaintBox::TPaintBox(TComponent* owner) : TControl(owner, MakePaintBoxHandle()) {}

void TPaintBox::Invalidate() {
    ::InvalidateRect(win32::WindowOf(this), nullptr, FALSE);
}

TPixels TPaintBox::PaintToPixels() {
    HWND wnd = win32::WindowOf(this);
    RECT client{};
    ::GetClientRect(wnd, &client);
    client.right = std::max<LONG>(1, client.right);
    client.bottom = std::max<LONG>(1, client.bottom);
    TPixels pixels{int(client.right), int(client.bottom), {}};
    // 32 bits a pixel, rows from the top: each pixel 0x00RRGGBB.
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = client.right;
    info.bmiHeader.biHeight = -client.bottom;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    HDC screen = ::GetDC(wnd);
    HDC memory = ::CreateCompatibleDC(screen);
    void* bits = nullptr;
    HBITMAP bitmap = ::CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (memory && bitmap && bits) {
        HGDIOBJ old = ::SelectObject(memory, bitmap);
        DrawOn(memory, client, wnd, *this);
        ::GdiFlush();
        const auto* colors = static_cast<const std::uint32_t*>(bits);
        pixels.Colors.assign(colors, colors + std::size_t(client.right) * std::size_t(client.bottom));
        for (TColor& c : pixels.Colors)
            c &= 0xFFFFFF;
        ::SelectObject(memory, old);
    } else {
        pixels = {};
    }
    if (bitmap)
        ::DeleteObject(bitmap);
    if (memory)
        ::DeleteDC(memory);
    ::ReleaseDC(wnd, screen);
    return pixels;
}

void TPaintBox::SetAccessibleText(const String& text) {
    // A window's text is the name the system's accessibility gives it.
    HWND wnd = win32::WindowOf(this);
    ::SetWindowTextW(wnd, win32::ToUtf16(text).c_str());
    ::NotifyWinEvent(EVENT_OBJECT_NAMECHANGE, wnd, OBJID_CLIENT, CHILDID_SELF);
}

String TPaintBox::AccessibleText() const {
    HWND wnd = win32::WindowOf(this);
    std::wstring text(std::size_t(::GetWindowTextLengthW(wnd)) + 1, L'\0');
    text.resize(std::size_t(::GetWindowTextW(wnd, text.data(), int(text.size()))));
    return win32::ToUtf8(text.c_str());
}

} // namespace vcl
