/*
 * Arguments, results and out parameters pass through unchanged, and the relay's only state is its
 * pointer to the inner port. That pointer is private, so a derived class reaches the inner port by
 * calling this class's methods.
 */
#pragma once
// A port that passes every call on to another: whoever watches a port's
// calls (a device test, a benchmark) overrides the ones it watches and
// calls these for the rest.
#include "serial/SerialIo.h"

#include <memory>
#include <utility>

namespace platform {

class TSerialPortRelay : public TSerialPort {
public:
    explicit TSerialPortRelay(std::shared_ptr<TSerialPort> inner) : FInner(std::move(inner)) {}

    bool Program(const TDeviceControl& settings) override { return FInner->Program(settings); }
    // TSerialPort has a default here that returns an empty text, so without this override the code
    // would still compile but lose the inner port's reason.
    std::string SettingsFailure() const override { return FInner->SettingsFailure(); }
    bool SetQueueSizes(std::uint32_t inBytes, std::uint32_t outBytes) override {
        return FInner->SetQueueSizes(inBytes, outBytes);
    }
    bool SetTimeLimits(const TTimeLimits& limits) override { return FInner->SetTimeLimits(limits); }
    bool Purge(bool input, bool output) override { return FInner->Purge(input, output); }
    bool QueryQueues(std::uint32_t& inQueue, std::uint32_t& outQueue) override {
        return FInner->QueryQueues(inQueue, outQueue);
    }
    bool Read(void* buf, std::uint32_t size, std::uint32_t& done) override { return FInner->Read(buf, size, done); }
    bool Write(const void* buf, std::uint32_t size, std::uint32_t& done) override {
        return FInner->Write(buf, size, done);
    }
    bool GetModemLines(std::uint8_t& lines) override { return FInner->GetModemLines(lines); }
    bool SetModemLine(TModemControl line, bool on) override { return FInner->SetModemLine(line, on); }
    void WaitForInput(std::uint32_t timeoutMs) override { FInner->WaitForInput(timeoutMs); }
    void WaitForOutputRoom(std::uint32_t timeoutMs) override { FInner->WaitForOutputRoom(timeoutMs); }
    bool Vanished() override { return FInner->Vanished(); }

private:
    // Must not be null: no method checks it. Shared ownership keeps the inner port open at least
    // as long as the relay lives.
    std::shared_ptr<TSerialPort> FInner;
};

} // namespace platform
