#pragma once
// For driver tests on a pseudo-terminal.
#include "serial/SerialDrv.h"

#include <chrono>
#include <cstdint>
#include <thread>

// Until the driver has `count` bytes queued (the unit's bytes cross the
// pseudo-terminal on the kernel's time); false after ten seconds.
inline bool WaitQueued(TSerialPortDriver& driver, std::uint32_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (driver.CountRX() < count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
