#pragma once
// TTimer: a non-visual component that fires OnTimer every Interval ms on the
// window's thread while it is enabled.
#include <memory>

#include "platform/vcl/Classes.h"
#include "platform/vcl/Controls.h"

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

} // namespace vcl
