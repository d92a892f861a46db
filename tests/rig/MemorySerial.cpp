#include "MemorySerial.h"

#include "platform/Clock.h"

#include <algorithm>
#include <cstring>

namespace rig {
namespace {
std::uint32_t virtualNow = 0;
std::uint32_t VirtualTicks() {
    return virtualNow;
}
} // namespace

MemorySerial::MemorySerial() {
    virtualNow = 0xFFFFF000u; // close to the wrap, so every run crosses it
    platform::SetTickSource(VirtualTicks);
    platform::SetSerialIo(this);
}

MemorySerial::~MemorySerial() {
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

platform::THandle MemorySerial::Open(const std::string& portName) {
    lastOpen_ = {};
    if (!Present || HungUp || open_) {
        lastOpen_.Kind = !Present ? platform::TOpenFailure::Missing
                         : HungUp ? platform::TOpenFailure::Gone
                                  : platform::TOpenFailure::Held;
        lastOpen_.Device = portName;
        return platform::INVALID_HANDLE;
    }
    open_ = true;
    input_.clear();
    return 1;
}

bool MemorySerial::Close(platform::THandle h) {
    if (!Valid(h))
        return false;
    open_ = false;
    return true;
}

bool MemorySerial::Program(platform::THandle h, const platform::TDeviceControl&) {
    return Valid(h) && !HungUp;
}
bool MemorySerial::SetQueueSizes(platform::THandle h, std::uint32_t, std::uint32_t) {
    return Valid(h);
}
bool MemorySerial::SetTimeLimits(platform::THandle h, const platform::TTimeLimits&) {
    return Valid(h);
}

bool MemorySerial::Purge(platform::THandle h, bool input, bool) {
    if (!Valid(h))
        return false;
    RunDue(false);
    if (input)
        input_.clear();
    return !HungUp;
}

bool MemorySerial::QueryQueues(platform::THandle h, std::uint32_t& inQueue, std::uint32_t& outQueue) {
    inQueue = outQueue = 0;
    if (!Valid(h))
        return false;
    RunDue(false);
    if (HungUp)
        return false;
    inQueue = std::uint32_t(input_.size());
    return true;
}

bool MemorySerial::Read(platform::THandle h, void* buf, std::uint32_t size, std::uint32_t& done) {
    done = 0;
    if (!Valid(h))
        return false;
    done = std::min<std::uint32_t>(size, std::uint32_t(input_.size()));
    std::memcpy(buf, input_.data(), done);
    input_.erase(0, done);
    return true;
}

bool MemorySerial::Write(platform::THandle h, const void* buf, std::uint32_t size, std::uint32_t& done) {
    done = 0;
    if (!Valid(h) || HungUp)
        return false;
    const char* bytes = static_cast<const char*>(buf);
    done = size;
    for (std::uint32_t i = 0; i < size; ++i) {
        Sent += bytes[i];
        if (bytes[i] == '\r') {
            std::string line;
            line.swap(line_);
            if (OnLine)
                OnLine(line);
        } else {
            line_ += bytes[i];
        }
    }
    return true;
}

bool MemorySerial::GetModemLines(platform::THandle h, std::uint8_t& lines) {
    lines = platform::mlCTS | platform::mlDSR;
    return Valid(h) && !HungUp;
}

bool MemorySerial::SetModemLine(platform::THandle h, platform::TModemControl, bool) {
    return Valid(h) && !HungUp;
}

void MemorySerial::WaitForInput(platform::THandle, std::uint32_t timeoutMs) {
    LongestWait = std::max(LongestWait, timeoutMs);
    Advance(timeoutMs);
}

void MemorySerial::WaitForOutputRoom(platform::THandle, std::uint32_t timeoutMs) {
    Advance(std::min(timeoutMs, 2u));
}

bool MemorySerial::Vanished(platform::THandle h) {
    return !Valid(h) || HungUp;
}

} // namespace rig
