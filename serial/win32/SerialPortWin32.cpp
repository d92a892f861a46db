#include "serial/win32/SerialPortWin32.h"
#include "serial/PortKinds.h"
#include "platform/Utf16Win32.h"
#include "platform/Wait.h"

#include <algorithm>

namespace platform {
namespace {

const TCommCalls FSystemCommCalls{
    ::ReadFile, ::WriteFile, ::WaitCommEvent, ::GetOverlappedResult, ::CancelIoEx, ::ClearCommError,
};
const TCommCalls* FCommCalls = nullptr;

// Errors after which the device does not come back on this handle.
bool DeviceGone(DWORD error) {
    switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_COMMAND:
    case ERROR_OPERATION_ABORTED:
    case ERROR_INVALID_HANDLE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_GEN_FAILURE:
    case ERROR_FILE_NOT_FOUND:
        return true;
    default:
        return false;
    }
}

} // namespace

const TCommCalls& CommCalls() {
    return FCommCalls ? *FCommCalls : FSystemCommCalls;
}

void SetCommCalls(const TCommCalls* calls) {
    FCommCalls = calls;
}

const TCommCalls& SystemCommCalls() {
    return FSystemCommCalls;
}

bool TWin32SerialPort::NoteFailure() {
    if (DeviceGone(::GetLastError()))
        FGone = true;
    return FGone;
}

std::shared_ptr<TSerialPort> TWin32SerialIo::Open(const std::string& portName, TOpenError& error) {
    error = {};
    HANDLE handle = ::CreateFileW(ToUtf16(portName).c_str(), GENERIC_READ | GENERIC_WRITE, 0 /* exclusive */, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = OpenErrorOf(::GetLastError(), portName);
        return nullptr;
    }
    HANDLE ioEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE waitEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const DWORD eventError = ioEvent && waitEvent ? 0 : ::GetLastError();
    // A character device without line settings (NUL, a console) is no port.
    DCB found{};
    found.DCBlength = sizeof found;
    const bool serial = ::GetFileType(handle) == FILE_TYPE_CHAR && ::GetCommState(handle, &found);
    if (!ioEvent || !waitEvent || !serial) {
        // The system's answer to a serial request on a device of another kind.
        error = OpenErrorOf(serial ? eventError : ERROR_INVALID_FUNCTION, portName);
        if (ioEvent)
            ::CloseHandle(ioEvent);
        if (waitEvent)
            ::CloseHandle(waitEvent);
        ::CloseHandle(handle);
        return nullptr;
    }
    auto port = std::make_shared<TWin32SerialPort>(handle, ioEvent, waitEvent);
    if (!::SetCommMask(handle, EV_RXCHAR))
        port->RefuseWatch();
    return port;
}

TWin32SerialPort::TWin32SerialPort(HANDLE handle, HANDLE ioEvent, HANDLE waitEvent)
    : FHandle(handle), FIoEvent(ioEvent), FWaitEvent(waitEvent) {}

void TWin32SerialPort::EndWait() {
    if (!FWatch.Armed())
        return;
    // Clearing the mask ends the pending WaitCommEvent; wait for it, so the
    // system writes into nothing that is gone.
    ::SetCommMask(FHandle, 0);
    DWORD ignored = 0;
    if (!CommCalls().GetOverlappedResult(FHandle, &FWaiting, &ignored, FALSE) &&
        ::GetLastError() == ERROR_IO_INCOMPLETE) {
        CommCalls().CancelIoEx(FHandle, &FWaiting);
        CommCalls().GetOverlappedResult(FHandle, &FWaiting, &ignored, TRUE);
    }
}

TWin32SerialPort::~TWin32SerialPort() {
    EndWait();
    ForgetWaitable(reinterpret_cast<TWaitable>(FWaitEvent));
    // Unsent output is dropped, so that closing never waits for a line that
    // does not drain.
    ::PurgeComm(FHandle, PURGE_TXABORT | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_RXCLEAR);
    ::CloseHandle(FHandle);
    ::CloseHandle(FIoEvent);
    ::CloseHandle(FWaitEvent);
}

DCB DeviceControlBlock(const TDeviceControl& s) {
    DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    // Every field not set here is zero: no parity check, no error
    // replacement, no DSR handshake or sensitivity, no abort on error, NULs
    // kept, and output held after XOFF until XON was sent.
    dcb.BaudRate = s.BaudRate;
    dcb.fBinary = TRUE;
    dcb.fOutxCtsFlow = s.CtsOutputFlow;
    dcb.fDtrControl = s.DtrOn ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    dcb.fRtsControl = s.Rts == TRtsMode::Handshake ? RTS_CONTROL_HANDSHAKE
                      : s.Rts == TRtsMode::High    ? RTS_CONTROL_ENABLE
                                                   : RTS_CONTROL_DISABLE;
    dcb.fOutX = s.XonXoffOutput;
    dcb.fInX = s.XonXoffInput;
    dcb.XonLim = s.XonLimit;
    dcb.XoffLim = s.XoffLimit;
    dcb.ByteSize = s.ByteSize;
    dcb.Parity = BYTE(s.Parity);     // NOPARITY .. SPACEPARITY in the same order
    dcb.StopBits = BYTE(s.StopBits); // ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS
    dcb.XonChar = char(s.XonChar);
    dcb.XoffChar = char(s.XoffChar);
    return dcb;
}

bool TWin32SerialPort::Program(const TDeviceControl& s) {
    DCB dcb = DeviceControlBlock(s);
    if (!::SetCommState(FHandle, &dcb)) {
        NoteFailure();
        return false;
    }
    return true;
}

bool TWin32SerialPort::SetQueueSizes(std::uint32_t inBytes, std::uint32_t outBytes) {
    if (!::SetupComm(FHandle, inBytes, outBytes)) {
        NoteFailure();
        return false;
    }
    return true;
}

bool TWin32SerialPort::SetTimeLimits(const TTimeLimits& limits) {
    FLimits = limits;
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = limits.ReadIntervalMs;
    timeouts.ReadTotalTimeoutConstant = limits.ReadTotalMs;
    timeouts.WriteTotalTimeoutConstant = limits.WriteTotalMs;
    if (!::SetCommTimeouts(FHandle, &timeouts)) {
        NoteFailure();
        return false;
    }
    return true;
}

bool TWin32SerialPort::Purge(bool input, bool output) {
    DWORD flags = (input ? PURGE_RXABORT | PURGE_RXCLEAR : 0) | (output ? PURGE_TXABORT | PURGE_TXCLEAR : 0);
    if (flags == 0)
        return true;
    if (input)
        FLastInQueue = 0;
    if (!::PurgeComm(FHandle, flags)) {
        NoteFailure();
        return false;
    }
    return true;
}

bool TWin32SerialPort::QueryQueues(std::uint32_t& inQueue, std::uint32_t& outQueue) {
    inQueue = outQueue = 0;
    if (FGone)
        return false;
    DWORD errors = 0;
    COMSTAT status{};
    if (!CommCalls().ClearCommError(FHandle, &errors, &status)) {
        NoteFailure();
        return false;
    }
    inQueue = FLastInQueue = status.cbInQue;
    outQueue = status.cbOutQue;
    return true;
}

bool TWin32SerialPort::InputGrew() {
    DWORD errors = 0;
    COMSTAT status{};
    if (!CommCalls().ClearCommError(FHandle, &errors, &status)) {
        NoteFailure();
        return false;
    }
    const bool grew = status.cbInQue > FLastInQueue;
    FLastInQueue = status.cbInQue;
    return grew;
}

// Waits up to `limitMs` (and a margin) for an overlapped call to end;
// cancels it when it does not, and takes what it did meanwhile.
bool TWin32SerialPort::Complete(OVERLAPPED& ov, BOOL started, DWORD limitMs, DWORD& done) {
    done = 0;
    if (!started && ::GetLastError() != ERROR_IO_PENDING) {
        NoteFailure();
        return false;
    }
    bool cancelled = false;
    // A call that ended at once needs no wait on the system. A stalled one is
    // cancelled alone: CancelIo would end the armed WaitCommEvent as well,
    // whose wake with nothing new counts against the watch.
    if (!HasOverlappedIoCompleted(&ov) && ::WaitForSingleObject(ov.hEvent, limitMs + 50) != WAIT_OBJECT_0) {
        CommCalls().CancelIoEx(FHandle, &ov);
        cancelled = true;
    }
    if (!CommCalls().GetOverlappedResult(FHandle, &ov, &done, TRUE)) {
        // Our own cancel is no sign of a device gone.
        if (!(cancelled && ::GetLastError() == ERROR_OPERATION_ABORTED))
            NoteFailure();
        return done > 0;
    }
    return true;
}

// Starts a read or write with `start` (given the call's record) and waits
// for it as Complete does; `done` is what it moved.
template <class TStart>
bool TWin32SerialPort::Transfer(std::uint32_t size, DWORD limitMs, std::uint32_t& done, TStart start) {
    done = 0;
    if (FGone)
        return false;
    if (size == 0)
        return true;
    OVERLAPPED ov{};
    ov.hEvent = FIoEvent; // the call resets it
    DWORD moved = 0;
    const BOOL started = start(ov);
    const bool ok = Complete(ov, started, limitMs, moved);
    done = moved;
    return ok;
}

bool TWin32SerialPort::Read(void* buf, std::uint32_t size, std::uint32_t& done) {
    const bool ok = Transfer(size, FLimits.ReadTotalMs + FLimits.ReadIntervalMs, done,
                             [&](OVERLAPPED& ov) { return CommCalls().ReadFile(FHandle, buf, size, nullptr, &ov); });
    FLastInQueue = FLastInQueue > done ? FLastInQueue - done : 0;
    return ok;
}

bool TWin32SerialPort::Write(const void* buf, std::uint32_t size, std::uint32_t& done) {
    return Transfer(size, std::min<DWORD>(FLimits.WriteTotalMs, 1000), done,
                    [&](OVERLAPPED& ov) { return CommCalls().WriteFile(FHandle, buf, size, nullptr, &ov); });
}

bool TWin32SerialPort::GetModemLines(std::uint8_t& lines) {
    lines = 0;
    DWORD status = 0;
    if (!::GetCommModemStatus(FHandle, &status)) {
        NoteFailure();
        return false;
    }
    if (status & MS_CTS_ON)
        lines |= mlCTS;
    if (status & MS_DSR_ON)
        lines |= mlDSR;
    if (status & MS_RING_ON)
        lines |= mlRING;
    if (status & MS_RLSD_ON)
        lines |= mlCD;
    return true;
}

bool TWin32SerialPort::SetModemLine(TModemControl line, bool on) {
    const DWORD function = line == TModemControl::DTR ? (on ? SETDTR : CLRDTR) : (on ? SETRTS : CLRRTS);
    if (!::EscapeCommFunction(FHandle, function)) {
        NoteFailure();
        return false;
    }
    return true;
}

// The watch's calls on one port, for the one wait in progress.
class TWin32SerialPort::TWatchCalls final : public TCommWatch::TSystem {
public:
    explicit TWatchCalls(TWin32SerialPort& port) : FPort(port) {}

    TCommWatch::TArmResult Arm() override {
        FPort.FWaiting = OVERLAPPED{};
        FPort.FWaiting.hEvent = FPort.FWaitEvent;
        ::ResetEvent(FPort.FWaitEvent);
        FPort.FWaitMask = 0;
        if (CommCalls().WaitCommEvent(FPort.FHandle, &FPort.FWaitMask, &FPort.FWaiting))
            return TCommWatch::arFired;
        if (::GetLastError() == ERROR_IO_PENDING)
            return TCommWatch::arPending;
        FPort.NoteFailure();
        return TCommWatch::arRefused;
    }

    TCommWatch::TSleepResult SleepOnWatch(std::uint32_t timeoutMs) override {
        const HANDLE event = FPort.FWaitEvent;
        WaitForSignalOrMessages(reinterpret_cast<TWaitable>(event), timeoutMs);
        // A handler that ran in the wait may have dropped the port (its
        // caller keeps it until the wait returns), or taken the watch's
        // completion in a wait of its own: look again first.
        if (!FPort.FWatch.Armed() || ::WaitForSingleObject(event, 0) != WAIT_OBJECT_0)
            return TCommWatch::srOther;
        // Signalled, so it has ended; Wine may fill in its status a moment
        // later, and the next arming must not reuse a record still in use.
        DWORD ignored = 0;
        if (!CommCalls().GetOverlappedResult(FPort.FHandle, &FPort.FWaiting, &ignored, TRUE) &&
            ::GetLastError() != ERROR_OPERATION_ABORTED)
            FPort.NoteFailure();
        return TCommWatch::srFired;
    }

    void Sleep(std::uint32_t timeoutMs) override { WaitForSignalOrMessages(NO_WAITABLE, timeoutMs); }

    bool InputGrew() override { return !FPort.FGone && FPort.InputGrew(); }

private:
    TWin32SerialPort& FPort;
};

void TWin32SerialPort::WaitForInput(std::uint32_t timeoutMs) {
    if (FGone) {
        // Nothing to watch: the wait ends by its deadline or a message.
        WaitForSignalOrMessages(NO_WAITABLE, timeoutMs);
        return;
    }
    TWatchCalls calls(*this);
    FWatch.Wait(calls, timeoutMs);
}

void TWin32SerialPort::WaitForOutputRoom(std::uint32_t timeoutMs) {
    // Output drains at the line rate; a short sleep between checks costs
    // little and cannot spin, whatever the device reports.
    ::Sleep(std::min<std::uint32_t>(timeoutMs, 2));
}

bool TWin32SerialPort::Vanished() {
    return FGone;
}

TSerialIo& LocalSerialIo() {
    static TWin32SerialIo system;
    return system;
}

} // namespace platform
