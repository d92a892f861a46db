#include "platform/vcl/ExtCtrls.h"

#include <QPointer>

#include <algorithm>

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

} // namespace vcl
