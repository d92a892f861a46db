#include "MemorySerial.h"

#include "platform/Clock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rig {
namespace {
std::uint32_t virtualNow = 0;
std::uint32_t VirtualTicks() {
    return virtualNow;
}
} // namespace

// The host's side of the device while it is open. It holds no bytes of its
// own: they are the device's.
class MemorySerial::Port final : public platform::TSerialPort {
public:
    explicit Port(MemorySerial& device) : device_(&device) { device.port_ = this; }
    ~Port() override {
        if (device_)
            device_->port_ = nullptr;
        alive_ = 0;
    }
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    // The device was dropped before its port.
    void Detach() { device_ = nullptr; }

    bool Program(const platform::TDeviceControl&) override { return device_ && !device_->HungUp; }
    bool SetQueueSizes(std::uint32_t, std::uint32_t) override { return device_ != nullptr; }
    bool SetTimeLimits(const platform::TTimeLimits&) override { return device_ != nullptr; }

    bool Purge(bool input, bool) override {
        if (!device_)
            return false;
        device_->RunDue(false);
        if (input)
            device_->input_.clear();
        return !device_->HungUp;
    }

    bool QueryQueues(std::uint32_t& inQueue, std::uint32_t& outQueue) override {
        inQueue = outQueue = 0;
        if (!device_)
            return false;
        device_->RunDue(false);
        if (device_->HungUp)
            return false;
        inQueue = std::uint32_t(device_->input_.size());
        return true;
    }

    bool Read(void* buf, std::uint32_t size, std::uint32_t& done) override {
        done = 0;
        if (!device_)
            return false;
        std::string& input = device_->input_;
        done = std::min<std::uint32_t>(size, std::uint32_t(input.size()));
        std::memcpy(buf, input.data(), done);
        input.erase(0, done);
        return true;
    }

    bool Write(const void* buf, std::uint32_t size, std::uint32_t& done) override {
        done = 0;
        if (!device_ || device_->HungUp)
            return false;
        if (device_->OutputHeld)
            return true;
        const char* bytes = static_cast<const char*>(buf);
        done = size;
        MemorySerial& device = *device_; // a line's callback may close this port
        for (std::uint32_t i = 0; i < size; ++i) {
            device.Sent += bytes[i];
            if (bytes[i] == '\r') {
                std::string line;
                line.swap(device.line_);
                if (device.OnLine)
                    device.OnLine(line);
            } else {
                device.line_ += bytes[i];
            }
        }
        return true;
    }

    bool GetModemLines(std::uint8_t& lines) override {
        lines = platform::mlCTS | platform::mlDSR;
        return device_ && !device_->HungUp;
    }
    bool SetModemLine(platform::TModemControl, bool) override { return device_ && !device_->HungUp; }

    void WaitForInput(std::uint32_t timeoutMs) override {
        if (!device_)
            return;
        device_->LongestWait = std::max(device_->LongestWait, timeoutMs);
        device_->Advance(timeoutMs);
        CheckAlive();
    }

    void WaitForOutputRoom(std::uint32_t timeoutMs) override {
        if (!device_)
            return;
        device_->Advance(std::min(timeoutMs, 2u));
        CheckAlive();
    }

    bool Vanished() override { return !device_ || device_->HungUp; }

private:
    // The actions that ran in a wait may have closed the port; whoever
    // waits on it keeps it until the wait returns. One that did not stops
    // here (or in the address sanitizer, at the read).
    void CheckAlive() const {
        if (alive_ != kAlive) {
            std::fprintf(stderr, "MemorySerial: a port was destroyed under its own wait\n");
            std::abort();
        }
    }
    static constexpr std::uint32_t kAlive = 0x9e3779b9u;
    MemorySerial* device_;
    std::uint32_t alive_ = kAlive;
};

MemorySerial::MemorySerial() {
    virtualNow = 0xFFFFF000u; // close to the wrap, so every run crosses it
    platform::SetTickSource(VirtualTicks);
    platform::SetSerialIo(this);
}

MemorySerial::~MemorySerial() {
    if (port_)
        port_->Detach();
    platform::SetSerialIo(nullptr);
    platform::SetTickSource(nullptr);
}

std::uint32_t MemorySerial::Now() {
    return virtualNow;
}

void MemorySerial::Deliver(std::uint32_t delayMs, std::string bytes) {
    events_.push_back({virtualNow + delayMs, std::move(bytes), false, {}});
}

void MemorySerial::HangUpAfter(std::uint32_t delayMs) {
    events_.push_back({virtualNow + delayMs, {}, true, {}});
}

void MemorySerial::RunAfter(std::uint32_t delayMs, std::function<void()> action) {
    events_.push_back({virtualNow + delayMs, {}, false, std::move(action)});
}

// Delivers every event that is due, in time order. Actions run only while
// the host waits, like window messages handled during a wait.
void MemorySerial::RunDue(bool runActions) {
    for (;;) {
        auto due = events_.end();
        for (auto it = events_.begin(); it != events_.end(); ++it) {
            if (std::int32_t(it->At - virtualNow) > 0 || (it->Action && !runActions))
                continue;
            if (due == events_.end() || std::int32_t(it->At - due->At) < 0)
                due = it;
        }
        if (due == events_.end())
            return;
        Event event = std::move(*due);
        events_.erase(due);
        if (event.HangUp)
            HungUp = true;
        else if (event.Action)
            event.Action();
        else if (!HungUp)
            input_ += event.Bytes;
    }
}

void MemorySerial::Advance(std::uint32_t ms) {
    // Jump to the next event within the wait, or to its end.
    std::uint32_t step = ms;
    for (const Event& e : events_) {
        std::int32_t until = std::int32_t(e.At - virtualNow);
        if (until >= 0 && std::uint32_t(until) < step)
            step = std::uint32_t(until);
    }
    virtualNow += std::max<std::uint32_t>(step, 1);
    RunDue(true);
}

std::shared_ptr<platform::TSerialPort> MemorySerial::Open(const std::string& portName, platform::TOpenError& error) {
    error = {};
    if (!Present || HungUp || port_) {
        error.Kind = !Present ? platform::TOpenFailure::Missing
                     : HungUp ? platform::TOpenFailure::Gone
                              : platform::TOpenFailure::Held;
        error.Device = portName;
        return nullptr;
    }
    input_.clear();
    return std::make_shared<Port>(*this);
}

} // namespace rig
