#include "SerialDrv.h"

#include <algorithm>
#include <cmath>

#include "platform/Clock.h"
#include "platform/Wait.h"

using platform::SerialIo;

namespace {
constexpr std::uint32_t kRates[] = {0,     110,   300,   600,   1200,  2400,   4800,   9600,
                                    14400, 19200, 38400, 56000, 57600, 115200, 128000, 256000};
constexpr std::uint32_t kMinQueue = 128;
constexpr std::uint32_t kMaxQueue = 8192;
// Longest single sleep inside a wait; the loop re-checks its limit after it.
constexpr std::uint64_t kMaxSleepMs = 1000;
} // namespace

std::uint32_t BaudRateOf(TBaudRate b) {
    return b < std::size(kRates) ? kRates[b] : 0;
}

std::uint32_t DelayForRX(TBaudRate b, std::uint32_t size) {
    double bytesPerSecond = double(BaudRateOf(b)) / 10.0;
    return std::uint32_t(std::nearbyint(double(size) / bytesPerSecond * 1000.0));
}

// Marks a read of `driver` as pending for its lifetime; when the last
// pending read ends and Dispose() was asked for meanwhile, the driver goes.
class TPendingRead {
public:
    explicit TPendingRead(TSerialPortDriver* driver) : FDriver(driver) { ++FDriver->FPendingReads; }
    ~TPendingRead() {
        if (--FDriver->FPendingReads == 0 && FDriver->FDisposeRequested)
            delete FDriver;
    }
    TPendingRead(const TPendingRead&) = delete;
    TPendingRead& operator=(const TPendingRead&) = delete;

private:
    TSerialPortDriver* FDriver;
};

TSerialPortDriver::TSerialPortDriver(vcl::TComponent* owner) : vcl::TComponent(owner) {}

TSerialPortDriver::~TSerialPortDriver() {
    Disconnect();
}

void TSerialPortDriver::Dispose(TSerialPortDriver* driver) {
    if (!driver)
        return;
    if (driver->FPendingReads > 0)
        driver->FDisposeRequested = true;
    else
        delete driver;
}

void TSerialPortDriver::SetPort(TPortNumber n) {
    if (Connected())
        return;
    FPort = n;
    if (n != pnCustom)
        FPortName = platform::TPortName::OfCom(n).SystemName();
}

void TSerialPortDriver::SetPortName(const std::string& name) {
    if (Connected())
        return;
    FPort = pnCustom;
    FPortName = name;
}

void TSerialPortDriver::SetBaudRate(TBaudRate b) {
    FBaudRate = b;
    if (b != brCustom)
        FBaudRateValue = BaudRateOf(b);
    if (Connected())
        ApplyCOMSettings();
}

void TSerialPortDriver::SetBaudRateValue(std::uint32_t bitsPerSecond) {
    FBaudRate = brCustom;
    FBaudRateValue = bitsPerSecond;
    if (Connected())
        ApplyCOMSettings();
}

void TSerialPortDriver::SetDataBits(TDataBits d) {
    FDataBits = d;
    if (Connected())
        ApplyCOMSettings();
}

void TSerialPortDriver::SetStopBits(TStopBits s) {
    FStopBits = s;
    if (Connected())
        ApplyCOMSettings();
}

void TSerialPortDriver::SetParity(TParity p) {
    FParity = p;
    if (Connected())
        ApplyCOMSettings();
}

void TSerialPortDriver::SetHwFlowControl(THwFlowControl h) {
    FHwFlow = h;
    if (Connected())
        ApplyCOMSettings();
}

void TSerialPortDriver::SetSwFlowControl(TSwFlowControl s) {
    FSwFlow = s;
    if (Connected())
        ApplyCOMSettings();
}

void TSerialPortDriver::SetInBufSize(std::uint32_t n) {
    if (!Connected())
        FInBufSize = std::clamp(n, kMinQueue, kMaxQueue);
}

void TSerialPortDriver::SetOutBufSize(std::uint32_t n) {
    if (!Connected())
        FOutBufSize = std::clamp(n, kMinQueue, kMaxQueue);
}

bool TSerialPortDriver::Connect() {
    FReadAbort = false;
    if (Connected())
        return true;
    FSettingsFailure.clear();
    FOpenPort = SerialIo().Open(FPortName, FOpenError);
    if (!FOpenPort)
        return false;
    if (!ApplyCOMSettings()) {
        Disconnect();
        return false;
    }
    // A read call returns within about 1 ms with what it has; a write call
    // within 10 ms with what it handed over. A failure here is not fatal.
    const auto port = FOpenPort;
    port->SetTimeLimits({1, 1, 10});
    return true;
}

void TSerialPortDriver::Disconnect() {
    FReadAbort = true;
    // Closes the port, or, when a call of it is under way (this runs in a
    // handler inside its wait), as soon as that call has returned.
    FOpenPort.reset();
}

bool TSerialPortDriver::ApplyCOMSettings() {
    const auto port = FOpenPort;
    if (!port)
        return false;
    platform::TDeviceControl dcb;
    dcb.BaudRate = FBaudRateValue;
    dcb.ByteSize = std::uint8_t(FDataBits + 5);
    dcb.Parity = static_cast<platform::TParityMode>(std::min<unsigned>(FParity, ptSPACE));
    dcb.StopBits = static_cast<platform::TStopBitsMode>(std::min<unsigned>(FStopBits, sb2BITS));
    dcb.DtrOn = EnableDTROnOpen;
    dcb.Rts = FHwFlow == hfNONE     ? platform::TRtsMode::Low
              : FHwFlow == hfRTSCTS ? platform::TRtsMode::Handshake
                                    : platform::TRtsMode::High;
    dcb.CtsOutputFlow = FHwFlow == hfRTSCTS;
    dcb.XonXoffOutput = dcb.XonXoffInput = FSwFlow == sfXONXOFF;
    dcb.XonChar = 17;
    dcb.XoffChar = 19;
    dcb.XonLimit = dcb.XoffLimit = std::uint16_t(FInBufSize / 4);
    if (!port->Program(dcb)) {
        FSettingsFailure = port->SettingsFailure();
        return false;
    }
    FSettingsFailure.clear();
    if (!FlushBuffers(true, true))
        return false;
    return port->SetQueueSizes(FInBufSize, FOutBufSize);
}

bool TSerialPortDriver::FlushBuffers(bool inBuf, bool outBuf) {
    const auto port = FOpenPort;
    return port && port->Purge(inBuf, outBuf);
}

std::uint32_t TSerialPortDriver::CountRX() {
    const auto port = FOpenPort;
    if (!port)
        return 65535;
    std::uint32_t in = 0, out = 0;
    // A device that no longer answers has nothing to deliver.
    if (!port->QueryQueues(in, out))
        return 0;
    return in;
}

std::uint16_t TSerialPortDriver::OutFreeSpace() {
    const auto port = FOpenPort;
    if (!port)
        return 65535;
    std::uint32_t in = 0, out = 0;
    // ...and no room to take anything.
    if (!port->QueryQueues(in, out))
        return 0;
    return std::uint16_t(FOutBufSize - out);
}

std::uint32_t TSerialPortDriver::SendDataEx(const void* buf, std::uint32_t size, std::uint32_t timeoutMs) {
    // Held to the end: a handler run in a wait may close it.
    const auto port = FOpenPort;
    if (!port)
        return 0;
    const auto* data = static_cast<const std::uint8_t*>(buf);
    std::uint32_t written = 0;
    std::uint32_t lastProgress = platform::GetTickCount();
    while (size > 0) {
        std::uint16_t room = OutFreeSpace();
        if (room > 0) {
            if (CheckLineStatus && GetLineStatus().Empty())
                break;
            std::uint32_t done = 0;
            port->Write(data, std::min<std::uint32_t>(size, room), done);
            if (done > 0) {
                written += done;
                data += done;
                size -= done;
                lastProgress = platform::GetTickCount();
                continue;
            }
        }
        // A device that went away will never take the rest.
        if (port->Vanished())
            break;
        std::uint32_t elapsed = platform::TicksSince(lastProgress);
        if (elapsed > timeoutMs)
            break;
        port->WaitForOutputRoom(timeoutMs - elapsed + 1);
        // A handler run in the wait closed the port (or opened another).
        if (FOpenPort != port)
            break;
    }
    return written;
}

std::uint32_t TSerialPortDriver::SendData(const void* buf, std::uint32_t size) {
    return SendDataEx(buf, size, OutputTimeout);
}

bool TSerialPortDriver::SendByte(std::uint8_t b) {
    return SendData(&b, 1) == 1;
}

bool TSerialPortDriver::SendChar(char ch) {
    return SendData(&ch, 1) == 1;
}

bool TSerialPortDriver::SendString(const std::string& s) {
    return SendData(s.data(), std::uint32_t(s.size())) == s.size();
}

bool TSerialPortDriver::SendZString(const char* s) {
    std::uint32_t length = std::uint32_t(std::char_traits<char>::length(s));
    return SendData(s, length) == length;
}

std::uint32_t TSerialPortDriver::ReadData(void* buf, std::uint32_t count) {
    // Held to the end: a handler run in a wait may close it.
    const auto port = FOpenPort;
    if (!port)
        return 0;
    TPendingRead pending(this);
    auto* out = static_cast<std::uint8_t*>(buf);
    std::uint32_t total = 0;
    std::uint32_t start = platform::GetTickCount();
    bool messagesProcessed = false;
    while (count > 0) {
        // Handlers may run here, and may end this read with Disconnect() (and
        // open another port). A wait that just ended has processed the
        // messages it woke for.
        if (!messagesProcessed)
            platform::ProcessMessages();
        messagesProcessed = false;
        if (FReadAbort || FOpenPort != port)
            break;
        std::uint32_t waiting = CountRX();
        if (waiting < count) {
            std::uint32_t elapsed = platform::TicksSince(start);
            if (elapsed > InputTimeout)
                break;
            // Sleep until more input, a window message, or just past the limit.
            std::uint64_t sleep = std::min<std::uint64_t>(std::uint64_t(InputTimeout) - elapsed + 1, kMaxSleepMs);
            port->WaitForInput(std::uint32_t(sleep));
            messagesProcessed = true;
            continue;
        }
        // The whole remaining count is queued: take exactly that, leaving any
        // surplus for whoever reads next.
        std::uint32_t done = 0;
        port->Read(out, count, done);
        total += done;
        out += done;
        count -= done;
        if (done > 0)
            start = platform::GetTickCount();
    }
    return total;
}

std::uint32_t TSerialPortDriver::ReadData_inTime(void* buf, std::uint32_t count, std::uint32_t timeoutMs) {
    InputTimeout = timeoutMs;
    return ReadData(buf, count);
}

bool TSerialPortDriver::ReadByte(std::uint8_t& b) {
    return ReadData(&b, 1) == 1;
}

bool TSerialPortDriver::ReadChar(char& ch) {
    return ReadData(&ch, 1) == 1;
}

void TSerialPortDriver::ToggleDTR(bool on) {
    if (const auto port = FOpenPort)
        port->SetModemLine(platform::TModemControl::DTR, on);
}

void TSerialPortDriver::ToggleRTS(bool on) {
    if (const auto port = FOpenPort)
        port->SetModemLine(platform::TModemControl::RTS, on);
}

TLineStatusSet TSerialPortDriver::GetLineStatus() {
    TLineStatusSet status;
    std::uint8_t lines = 0;
    const auto port = FOpenPort;
    if (!port || !port->GetModemLines(lines))
        return status;
    if (lines & platform::mlCTS)
        status.Include(lsCTS);
    if (lines & platform::mlDSR)
        status.Include(lsDSR);
    if (lines & platform::mlRING)
        status.Include(lsRING);
    if (lines & platform::mlCD)
        status.Include(lsCD);
    return status;
}
