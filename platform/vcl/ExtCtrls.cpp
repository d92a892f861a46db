// What every toolkit's timer shares: its properties, each change of which
// sets the toolkit's timer anew; and the paint box's paint.
#include "platform/vcl/ExtCtrls.h"

#include "platform/vcl/Graphics.h"

namespace vcl {

TTimer::TTimer(TComponent* owner)
    : TComponent(owner), Enabled([this] { return FEnabled; },
                                 [this](const bool& v) {
                                     FEnabled = v;
                                     Update();
                                 }),
      Interval([this] { return FInterval; },
               [this](const unsigned& v) {
                   FInterval = v;
                   Update();
               }),
      FHandle(NewHandle()) {
    Update();
}

TTimer::~TTimer() = default;

void TPaintBox::Paint(TCanvas& canvas) {
    FCanvas = &canvas;
    Fire(OnPaint);
    FCanvas = nullptr;
}

TCanvasFont TPaintBox::ResolvedFont(const TCanvasFont& font) const {
    TCanvasFont resolved = font;
    if (resolved.Name.empty())
        resolved.Name = Font->Name;
    if (resolved.Height <= 0)
        resolved.Height = Font->Height;
    return resolved;
}

} // namespace vcl
