#pragma once
// An in-memory serial port with a virtual clock, for driving the driver,
// the exchanges and the window through thousands of scripted exchanges in
// seconds. Installed with platform::SetSerialIo() and
// platform::SetTickSource() for its lifetime.
//
// The unit's side is a callback that sees each CR-terminated line the host
// sends and schedules what comes back: bytes after a delay, a hang-up, or an
// action that runs "in the window" while the host waits (a nested click).
#include "serial/SerialIo.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rig {

class MemorySerial final : public platform::TSerialIo {
public:
    MemorySerial();
    ~MemorySerial() override;
    MemorySerial(const MemorySerial&) = delete;
    MemorySerial& operator=(const MemorySerial&) = delete;

    // Virtual milliseconds since the port was made.
    static std::uint32_t Now();

    // --- the unit's side ---
    std::function<void(const std::string& line)> OnLine;
    void Deliver(std::uint32_t delayMs, std::string bytes);
    void HangUpAfter(std::uint32_t delayMs);
    void RunAfter(std::uint32_t delayMs, std::function<void()> action);
    bool Present = true; // an Open finds the device
    bool HungUp = false; // the device went away
    std::string Sent;    // every byte the host wrote
    std::uint32_t Input() const { return std::uint32_t(input_.size()); }
    // Events still to come: bytes, hang-ups, actions.
    std::size_t Scheduled() const { return events_.size(); }
    // Longest single wait the host asked for, and whether time ever stood
    // still in a wait (a host loop that would spin).
    std::uint32_t LongestWait = 0;
    bool OpenNow() const { return open_; }

    // --- platform::TSerialIo ---
    platform::THandle Open(const std::string& portName) override;
    platform::TOpenError LastOpenError() const override { return lastOpen_; }
    bool Close(platform::THandle h) override;
    bool Program(platform::THandle h, const platform::TDeviceControl& settings) override;
    bool SetQueueSizes(platform::THandle h, std::uint32_t inBytes, std::uint32_t outBytes) override;
    bool SetTimeLimits(platform::THandle h, const platform::TTimeLimits& limits) override;
    bool Purge(platform::THandle h, bool input, bool output) override;
    bool QueryQueues(platform::THandle h, std::uint32_t& inQueue, std::uint32_t& outQueue) override;
    bool Read(platform::THandle h, void* buf, std::uint32_t size, std::uint32_t& done) override;
    bool Write(platform::THandle h, const void* buf, std::uint32_t size, std::uint32_t& done) override;
    bool GetModemLines(platform::THandle h, std::uint8_t& lines) override;
    bool SetModemLine(platform::THandle h, platform::TModemControl line, bool on) override;
    void WaitForInput(platform::THandle h, std::uint32_t timeoutMs) override;
    void WaitForOutputRoom(platform::THandle h, std::uint32_t timeoutMs) override;
    bool Vanished(platform::THandle h) override;

private:
    struct Event {
        std::uint32_t At;
        std::string Bytes;
        bool HangUp = false;
        std::function<void()> Action;
    };
    void RunDue(bool runActions);
    void Advance(std::uint32_t ms);
    bool Valid(platform::THandle h) const { return open_ && h == 1; }

    std::vector<Event> events_;
    std::string input_;
    std::string line_;
    bool open_ = false;
    platform::TOpenError lastOpen_;
};

} // namespace rig
