// libFuzzer target for the reply path: whatever bytes the unit sends, in
// whatever pieces and at whatever times, with hang-ups and nested
// disconnects, an exchange ends within its timeout, never reads past its
// buffers, and the text shown for a reply is valid UTF-8 of visible
// characters only.
//
//   make fuzz                      # builds build-fuzz/tests/fuzz/reply_fuzzer with clang
//   build-fuzz/tests/fuzz/reply_fuzzer -max_total_time=600 corpus/
#include "HealthyUnit.h"
#include "MemorySerial.h"
#include "unit/ReplyText.h"
#include "unit/UnitExchange.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

namespace {

void Require(bool condition) {
    if (!condition)
        std::abort();
}

// The shown text must hold no control character and be well-formed UTF-8.
void CheckShown(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        Require(lead >= 0x20 && lead != 0x7F);
        size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 0;
        Require(length > 0 && i + length <= text.size());
        for (size_t k = 1; k < length; ++k)
            Require((static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80);
        i += length;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    rig::MemorySerial port;
    auto* driver = new TSerialPortDriver(nullptr);
    driver->SetPort(pnCOM3);
    Require(driver->Connect());

    int exchanges = input.ConsumeIntegralInRange(1, 4);
    for (int e = 0; e < exchanges && input.remaining_bytes() > 0; ++e) {
        const TUnitCommand& c = kUnitCommands[input.ConsumeIntegralInRange<size_t>(0, std::size(kUnitCommands) - 1)];
        int pieces = input.ConsumeIntegralInRange(0, 5);
        std::vector<std::pair<std::uint32_t, std::string>> chunks;
        std::uint32_t at = 0;
        for (int p = 0; p < pieces; ++p) {
            at += input.ConsumeIntegralInRange<std::uint32_t>(0, 60);
            chunks.push_back({at, input.ConsumeRandomLengthString(12)});
        }
        bool hangUp = input.ConsumeBool() && input.ConsumeBool();
        std::uint32_t hangUpAt = input.ConsumeIntegralInRange<std::uint32_t>(0, 120);
        bool nested = input.ConsumeBool() && input.ConsumeBool();
        std::uint32_t nestedAt = input.ConsumeIntegralInRange<std::uint32_t>(0, 120);
        port.OnLine = [&](const std::string&) {
            for (auto& [when, bytes] : chunks)
                port.Deliver(when, bytes);
            if (hangUp)
                port.HangUpAfter(hangUpAt);
            if (nested)
                port.RunAfter(nestedAt, [&] { driver->Disconnect(); });
            port.OnLine = nullptr;
        };
        std::string line = CommandBuffer(rig::CommandLine(c, input.ConsumeIntegralInRange(0, kFrequencyCount - 1)));
        // One spare byte past what the exchange may touch; it must stay as it was.
        const std::size_t n = std::size_t(c.ReplyLength);
        std::string reply(n + 2, char(0x5A));
        std::uint32_t start = rig::MemorySerial::Now();
        bool ok = c.Acknowledgement ? CommandUnit(driver, line.data(), c.Acknowledgement, c.TimeoutMs)
                                    : QueryUnit(driver, line.data(), reply.data(), c.ReplyLength, c.TimeoutMs);
        Require(rig::MemorySerial::Now() - start <= c.TimeoutMs + 2);
        Require(reply[n + 1] == 0x5A);
        if (ok && !c.Acknowledgement) {
            Require(reply[n] == '\0');
            CheckShown(ReplyText(reply.c_str()));
        }
        port.OnLine = nullptr;
        if (port.HungUp || !driver->Connected()) {
            TSerialPortDriver::Dispose(driver);
            port.HungUp = false;
            driver = new TSerialPortDriver(nullptr);
            driver->SetPort(pnCOM3);
            Require(driver->Connect());
        }
    }
    // Any bytes at all, as a reply text.
    std::string raw = input.ConsumeRemainingBytesAsString();
    CheckShown(ReplyText(raw.c_str()));
    TSerialPortDriver::Dispose(driver);
    return 0;
}
