#pragma once
// An in-memory serial port with a virtual clock, for driving the driver,
// the exchanges and the window through thousands of scripted exchanges in
// seconds. Installed with platform::SetSerialIo() and
// platform::SetTickSource() for its lifetime.
//
// The unit's side is a callback that sees each CR-terminated line the host
// sends and schedules what comes back: bytes after a delay, a hang-up, or an
// action that runs "in the window" while the host waits (a nested click).
// One port at a time is open; it may be closed by such an action, and a
// port dropped under its own wait stops the test.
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
    // Lets time pass as a host's wait does: up to the next event or `ms`,
    // running what falls due (actions included).
    void Pass(std::uint32_t ms) { Advance(ms); }
    bool Present = true; // an Open finds the device
    bool HungUp = false; // the device went away
    std::string Sent;    // every byte the host wrote
    std::uint32_t Input() const { return std::uint32_t(input_.size()); }
    // Events still to come: bytes, hang-ups, actions.
    std::size_t Scheduled() const { return events_.size(); }
    // Longest single wait the host asked for, and whether time ever stood
    // still in a wait (a host loop that would spin).
    std::uint32_t LongestWait = 0;
    bool OpenNow() const { return port_ != nullptr; }
    bool OutputHeld = false; // the device takes no bytes (flow control holds them)

    // --- platform::TSerialIo ---
    std::shared_ptr<platform::TSerialPort> Open(const std::string& portName, platform::TOpenError& error) override;

private:
    struct Event {
        std::uint32_t At;
        std::string Bytes;
        bool HangUp = false;
        std::function<void()> Action;
    };
    class Port;
    void RunDue(bool runActions);
    void Advance(std::uint32_t ms);

    std::vector<Event> events_;
    std::string input_;
    std::string line_;
    Port* port_ = nullptr; // the open port
};

} // namespace rig
