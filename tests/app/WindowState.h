#pragma once
// Helpers for the main window's tests.
#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <functional>

#include "ControlSet.h"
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
