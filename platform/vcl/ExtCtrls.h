#pragma once
// TTimer: a non-visual component that fires OnTimer every Interval ms on the
// window's thread while it is enabled. TPaintBox: a control that its
// OnPaint handler draws.
#include <memory>

#include "platform/vcl/Classes.h"
#include "platform/vcl/Controls.h"
#include "platform/vcl/Graphics.h"

namespace vcl {

struct TTimerHandle;

class TTimer : public TComponent {
public:
    // Enabled, with an interval of 1000 ms, like a timer placed on a form.
    explicit TTimer(TComponent* owner);
    ~TTimer() override;

    // Setting true starts a fresh period (also when it was running already);
    // setting false stops it. Runs only with an interval above 0.
    TProperty<bool> Enabled;
    // Milliseconds between ticks; a change while enabled starts a fresh period.
    TProperty<unsigned> Interval;
    // Ticks that fall due while the handler still runs (it may process
    // messages) are dropped, never nested.
    TNotifyEvent OnTimer;

    TTimerHandle* Handle() const { return FHandle.get(); }

private:
    // The toolkit's part: its timer is made, set and deleted in the
    // toolkit's file, the only one that knows its type.
    struct HandleDelete {
        void operator()(TTimerHandle* handle) const;
    };
    std::unique_ptr<TTimerHandle, HandleDelete> NewHandle();
    void Update();
    void Tick();

    std::unique_ptr<TTimerHandle, HandleDelete> FHandle;
    bool FEnabled = true;
    unsigned FInterval = 1000;
    bool FInTick = false;
};

struct TCanvasFont;

// A control drawn by its OnPaint handler on Canvas(), which is valid only
// while the handler runs. Drawn off-screen first where the toolkit does not
// do that itself, so it never flickers.
class TPaintBox : public TControl {
public:
    explicit TPaintBox(TComponent* owner);

    TNotifyEvent OnPaint;
    // The canvas to draw on during OnPaint; null outside it.
    TCanvas* Canvas() const { return FCanvas; }
    // Asks for a repaint; calls before it comes make one paint.
    void Invalidate();
    // Runs OnPaint on an off-screen picture of the control's size on the
    // screen and gives its pixels: what the control shows, for saving.
    TPixels PaintToPixels();
    // What a screen reader says the control shows; set when it changes.
    void SetAccessibleText(const String& text);
    String AccessibleText() const;

    // Runs OnPaint on `canvas`: the toolkit's paint calls it.
    void Paint(TCanvas& canvas);
    // The canvas font with what it leaves open (empty name, height 0)
    // taken from the control's font.
    TCanvasFont ResolvedFont(const TCanvasFont& font) const;

private:
    TCanvas* FCanvas = nullptr;
};

} // namespace vcl
