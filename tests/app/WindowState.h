#pragma once
// Helpers for the main window's tests.
#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <functional>

#include "app/Demo_Main.h"

// Runs the message loop, asleep between events, until `done` holds; false
// after `timeoutMs` of real time (a limit for a test that went wrong, far
// beyond what a busy machine needs).
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 30000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    QTimer wake; // looks at `done` at least every 5 ms
    wake.start(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Which control-enable set the main window shows, read from the enabled
// states of the eleven controls the sets switch.
inline vcl::String ControlSet() {
    const vcl::TControl* switched[] = {
        FormMain->ComboCOM,         FormMain->ButtonWriteSetting, FormMain->ButtonReadSetting,
        FormMain->ButtonPeakHoldON, FormMain->ButtonPeakHoldOFF,  FormMain->ButtonPeakHoldReset,
        FormMain->ButtonShiftON,    FormMain->ButtonShiftOFF,     FormMain->CheckBtn,
        FormMain->CheckBox1,        FormMain->ButtonStart};
    vcl::String bits;
    for (const vcl::TControl* c : switched)
        bits += c->Enabled.Get() ? '1' : '0';
    if (bits == "10000000110")
        return "Idle";
    if (bits == "01111111001")
        return "Connected";
    if (bits == "00011111001")
        return "Measuring";
    if (bits == "00000000000")
        return "Busy";
    return "mixed " + bits;
}
