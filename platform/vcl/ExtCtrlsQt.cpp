#include "platform/vcl/ExtCtrls.h"

#include <QPointer>

#include <algorithm>

#include "platform/vcl/QtHandles.h"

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
      FHandle(std::make_unique<TTimerHandle>()) {
    // Precise: a coarse timer may stretch each period by up to 5 %.
    FHandle->Timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&FHandle->Timer, &QTimer::timeout, &FHandle->Timer, [this] { Tick(); });
    Update();
}

TTimer::~TTimer() = default;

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

} // namespace vcl
