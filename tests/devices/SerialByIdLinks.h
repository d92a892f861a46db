#pragma once
// The guest has no udev. This stands in for it in one respect: it keeps
// /dev/serial/by-id/ in step with the USB serial ports the kernel adds and
// removes, with the names udev's serial rules give them, so that the port
// map reaches an adapter by its by-id link as on a desktop system.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace guest {

class SerialByIdLinks {
public:
    using Clock = std::chrono::steady_clock;

    ~SerialByIdLinks() { Stop(); }

    // Links the ports there are now, then follows the kernel's device events
    // on a thread of its own; false when the events cannot be had.
    bool Start();
    void Stop();

    // The node of the port added last, and when its node appeared (the
    // kernel announces a device once its node is made).
    std::string LastAddedNode() const;
    Clock::time_point LastAddedAt() const;

    // The by-id name udev gives the port with tty name `name` ("ttyUSB0"),
    // from its USB device's strings in sysfs; "" when it is no USB port.
    static std::string ByIdName(const std::string& name);

private:
    void Follow();
    void Added(const std::string& name);
    void Removed(const std::string& name);

    int events_ = -1;
    int stop_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::string lastNode_;
    Clock::time_point lastAt_{};
};

} // namespace guest
