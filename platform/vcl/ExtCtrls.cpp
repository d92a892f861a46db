// What every toolkit's timer shares: its properties, each change of which
// sets the toolkit's timer anew.
#include "platform/vcl/ExtCtrls.h"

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

} // namespace vcl
