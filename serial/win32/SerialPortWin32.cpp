#include "serial/win32/SerialPortWin32.h"
#include "serial/PortKinds.h"
#include "platform/Clock.h"
#include "platform/Utf16Win32.h"
#include "platform/Wait.h"

#include <algorithm>

namespace platform {
namespace {

const TCommCalls FSystemCommCalls{
    ::ReadFile, ::WriteFile, ::GetOverlappedResult, ::CancelIoEx, ::ClearCommError,
};

// The longest a watch's read may stay pending on the system (a wait that
// returned leaves it pending for the next); each wait has its own deadline.
constexpr DWORD kWatchReadLimitMs = 60000;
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
    return std::make_shared<TWin32SerialPort>(handle, ioEvent, waitEvent);
}

TWin32SerialPort::TWin32SerialPort(HANDLE handle, HANDLE ioEvent, HANDLE waitEvent)
    : FHandle(handle), FIoEvent(ioEvent), FWaitEvent(waitEvent) {}

void TWin32SerialPort::EndWatchRead(bool cancel) {
    if (!FWatch.Armed())
        return;
    // HasOverlappedIoCompleted looks at the record alone, without a call.
    const bool ended = HasOverlappedIoCompleted(&FWaiting);
    if (!ended && !cancel)
        return;
    // A cancelled read ends promptly; wait for it, so that the system
    // writes into nothing that is reused or gone. A byte it took before the
    // cancel came is input all the same.
    const bool cancelled = !ended && CommCalls().CancelIoEx(FHandle, &FWaiting);
    DWORD took = 0;
    if (!CommCalls().GetOverlappedResult(FHandle, &FWaiting, &took, TRUE)) {
        const DWORD error = ::GetLastError();
        took = 0;
        if (!(cancelled && error == ERROR_OPERATION_ABORTED))
            NoteFailure();
    }
    FWatch.Ended(WatchReadEnd(took), cancelled);
}

TCommWatch::TReadEnd TWin32SerialPort::WatchReadEnd(DWORD took) const {
    // The system's timer may end it a tick before our clock says the limit
    // has passed; a read that ends at once with nothing is no time limit.
    return {took, took == 0 && platform::TicksSince(FWatchStart) >= kWatchReadLimitMs / 2};
}

TWin32SerialPort::~TWin32SerialPort() {
    EndWatchRead(true);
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
    // Documented for these values: a read returns at once with the bytes
    // queued; with none it ends on the first byte that arrives, or after
    // the constant. The watch's read ends on the input it waits for, and a
    // read of queued bytes never waits; the driver's read limits bound the
    // wait for a read (Complete cancels it then).
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = kWatchReadLimitMs;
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
    if (input) {
        // The watch's read goes first, and what it took is purged too.
        EndWatchRead(true);
        FWatch.DropHeld();
        FLastInQueue = 0;
    }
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
    // A watch's read that ended since has taken the first byte of the
    // input; the system queues what came after it.
    EndWatchRead(false);
    DWORD errors = 0;
    COMSTAT status{};
    if (!CommCalls().ClearCommError(FHandle, &errors, &status)) {
        NoteFailure();
        return false;
    }
    FLastInQueue = status.cbInQue;
    inQueue = status.cbInQue + FWatch.Held();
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
    // cancelled alone (CancelIoEx with its record), nothing else on the port.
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
    done = 0;
    if (FGone || size == 0)
        return !FGone;
    // The input comes in order: what the watch's read took comes first.
    EndWatchRead(true);
    auto* out = static_cast<std::uint8_t*>(buf);
    const std::uint32_t held = FWatch.TakeHeld(out, size);
    if (held == size) {
        done = held;
        return true;
    }
    // After held bytes, only what the last look saw queued: a read of more
    // would wait for bytes that may never come.
    const std::uint32_t rest = held > 0 ? std::min<std::uint32_t>(size - held, FLastInQueue) : size - held;
    std::uint32_t moved = 0;
    bool ok = true;
    if (rest > 0)
        ok = Transfer(rest, FLimits.ReadTotalMs + FLimits.ReadIntervalMs, moved, [&](OVERLAPPED& ov) {
            return CommCalls().ReadFile(FHandle, out + held, rest, nullptr, &ov);
        });
    done = held + moved;
    FLastInQueue = FLastInQueue > moved ? FLastInQueue - moved : 0;
    return ok || held > 0;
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

    TCommWatch::TArmResult Arm(std::uint8_t* buffer, TCommWatch::TReadEnd& end) override {
        end = {};
        // ReadFile sets the record's event to non-signalled as it starts.
        FPort.FWaiting = OVERLAPPED{};
        FPort.FWaiting.hEvent = FPort.FWaitEvent;
        FPort.FWatchStart = platform::GetTickCount();
        if (CommCalls().ReadFile(FPort.FHandle, buffer, TCommWatch::kReadBytes, nullptr, &FPort.FWaiting)) {
            // Ended at once: its count is in the record.
            DWORD done = 0;
            CommCalls().GetOverlappedResult(FPort.FHandle, &FPort.FWaiting, &done, FALSE);
            end.Took = done;
            return TCommWatch::arFired;
        }
        if (::GetLastError() == ERROR_IO_PENDING)
            return TCommWatch::arPending;
        FPort.NoteFailure();
        return TCommWatch::arRefused;
    }

    TCommWatch::TSleepResult SleepOnWatch(std::uint32_t timeoutMs, TCommWatch::TReadEnd& end) override {
        end = {};
        WaitForSignalOrMessages(reinterpret_cast<TWaitable>(FPort.FWaitEvent), timeoutMs);
        // A handler that ran in the wait may have dropped the port (its
        // caller keeps it until the wait returns), or ended the read itself
        // (a purge or a read of its own): look again first. The record says
        // whether the read has ended, without a call.
        if (!FPort.FWatch.Armed() || !HasOverlappedIoCompleted(&FPort.FWaiting))
            return TCommWatch::srOther;
        DWORD done = 0;
        if (!CommCalls().GetOverlappedResult(FPort.FHandle, &FPort.FWaiting, &done, TRUE)) {
            done = 0;
            FPort.NoteFailure();
        }
        end = FPort.WatchReadEnd(done);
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
