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

TWin32SerialIo::TPort* TWin32SerialIo::Find(THandle h) {
    auto it = FPorts.find(h);
    return it == FPorts.end() ? nullptr : &it->second;
}

bool TWin32SerialIo::NoteFailure(TPort& port) {
    if (DeviceGone(::GetLastError()))
        port.Gone = true;
    return port.Gone;
}

THandle TWin32SerialIo::Open(const std::string& portName) {
    FLastOpen = {};
    HANDLE handle = ::CreateFileW(ToUtf16(portName).c_str(), GENERIC_READ | GENERIC_WRITE, 0 /* exclusive */, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        FLastOpen = OpenErrorOf(::GetLastError(), portName);
        return INVALID_HANDLE;
    }
    TPort port;
    port.Handle = handle;
    port.IoEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    port.WaitEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const DWORD eventError = port.IoEvent && port.WaitEvent ? 0 : ::GetLastError();
    // A character device without line settings (NUL, a console) is no port.
    DCB found{};
    found.DCBlength = sizeof found;
    const bool serial = ::GetFileType(handle) == FILE_TYPE_CHAR && ::GetCommState(handle, &found);
    if (!port.IoEvent || !port.WaitEvent || !serial) {
        // The system's answer to a serial request on a device of another kind.
        FLastOpen = OpenErrorOf(serial ? eventError : ERROR_INVALID_FUNCTION, portName);
        if (port.IoEvent)
            ::CloseHandle(port.IoEvent);
        if (port.WaitEvent)
            ::CloseHandle(port.WaitEvent);
        ::CloseHandle(handle);
        return INVALID_HANDLE;
    }
    if (!::SetCommMask(handle, EV_RXCHAR))
        port.Watch.Refuse();
    const THandle h = reinterpret_cast<THandle>(handle);
    FPorts[h] = port;
    return h;
}

void TWin32SerialIo::EndWait(TPort& port) {
    if (!port.Watch.Armed())
        return;
    // Clearing the mask ends the pending WaitCommEvent; wait for it, so the
    // system writes into nothing that is gone.
    ::SetCommMask(port.Handle, 0);
    DWORD ignored = 0;
    if (!CommCalls().GetOverlappedResult(port.Handle, &port.Waiting, &ignored, FALSE) &&
        ::GetLastError() == ERROR_IO_INCOMPLETE) {
        CommCalls().CancelIoEx(port.Handle, &port.Waiting);
        CommCalls().GetOverlappedResult(port.Handle, &port.Waiting, &ignored, TRUE);
    }
}

bool TWin32SerialIo::Close(THandle h) {
    TPort* port = Find(h);
    if (!port)
        return false;
    EndWait(*port);
    ForgetWaitable(reinterpret_cast<TWaitable>(port->WaitEvent));
    // Unsent output is dropped, so that closing never waits for a line that
    // does not drain.
    ::PurgeComm(port->Handle, PURGE_TXABORT | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_RXCLEAR);
    const bool closed = ::CloseHandle(port->Handle) != FALSE;
    ::CloseHandle(port->IoEvent);
    ::CloseHandle(port->WaitEvent);
    FPorts.erase(h);
    return closed;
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

bool TWin32SerialIo::Program(THandle h, const TDeviceControl& s) {
    TPort* port = Find(h);
    if (!port)
        return false;
    DCB dcb = DeviceControlBlock(s);
    if (!::SetCommState(port->Handle, &dcb)) {
        NoteFailure(*port);
        return false;
    }
    return true;
}

bool TWin32SerialIo::SetQueueSizes(THandle h, std::uint32_t inBytes, std::uint32_t outBytes) {
    TPort* port = Find(h);
    if (!port)
        return false;
    if (!::SetupComm(port->Handle, inBytes, outBytes)) {
        NoteFailure(*port);
        return false;
    }
    return true;
}

bool TWin32SerialIo::SetTimeLimits(THandle h, const TTimeLimits& limits) {
    TPort* port = Find(h);
    if (!port)
        return false;
    port->Limits = limits;
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = limits.ReadIntervalMs;
    timeouts.ReadTotalTimeoutConstant = limits.ReadTotalMs;
    timeouts.WriteTotalTimeoutConstant = limits.WriteTotalMs;
    if (!::SetCommTimeouts(port->Handle, &timeouts)) {
        NoteFailure(*port);
        return false;
    }
    return true;
}

bool TWin32SerialIo::Purge(THandle h, bool input, bool output) {
    TPort* port = Find(h);
    if (!port)
        return false;
    DWORD flags = (input ? PURGE_RXABORT | PURGE_RXCLEAR : 0) | (output ? PURGE_TXABORT | PURGE_TXCLEAR : 0);
    if (flags == 0)
        return true;
    if (input)
        port->LastInQueue = 0;
    if (!::PurgeComm(port->Handle, flags)) {
        NoteFailure(*port);
        return false;
    }
    return true;
}

bool TWin32SerialIo::QueryQueues(THandle h, std::uint32_t& inQueue, std::uint32_t& outQueue) {
    inQueue = outQueue = 0;
    TPort* port = Find(h);
    if (!port || port->Gone)
        return false;
    DWORD errors = 0;
    COMSTAT status{};
    if (!CommCalls().ClearCommError(port->Handle, &errors, &status)) {
        NoteFailure(*port);
        return false;
    }
    inQueue = port->LastInQueue = status.cbInQue;
    outQueue = status.cbOutQue;
    return true;
}

bool TWin32SerialIo::InputGrew(TPort& port) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!CommCalls().ClearCommError(port.Handle, &errors, &status)) {
        NoteFailure(port);
        return false;
    }
    const bool grew = status.cbInQue > port.LastInQueue;
    port.LastInQueue = status.cbInQue;
    return grew;
}

// Waits up to `limitMs` (and a margin) for an overlapped call to end;
// cancels it when it does not, and takes what it did meanwhile.
bool TWin32SerialIo::Complete(TPort& port, OVERLAPPED& ov, BOOL started, DWORD limitMs, DWORD& done) {
    done = 0;
    if (!started && ::GetLastError() != ERROR_IO_PENDING) {
        NoteFailure(port);
        return false;
    }
    bool cancelled = false;
    // A call that ended at once needs no wait on the system. A stalled one is
    // cancelled alone: CancelIo would end the armed WaitCommEvent as well,
    // whose wake with nothing new counts against the watch.
    if (!HasOverlappedIoCompleted(&ov) && ::WaitForSingleObject(ov.hEvent, limitMs + 50) != WAIT_OBJECT_0) {
        CommCalls().CancelIoEx(port.Handle, &ov);
        cancelled = true;
    }
    if (!CommCalls().GetOverlappedResult(port.Handle, &ov, &done, TRUE)) {
        // Our own cancel is no sign of a device gone.
        if (!(cancelled && ::GetLastError() == ERROR_OPERATION_ABORTED))
            NoteFailure(port);
        return done > 0;
    }
    return true;
}

bool TWin32SerialIo::Read(THandle h, void* buf, std::uint32_t size, std::uint32_t& done) {
    done = 0;
    TPort* port = Find(h);
    if (!port || port->Gone)
        return false;
    if (size == 0)
        return true;
    OVERLAPPED ov{};
    ov.hEvent = port->IoEvent; // ReadFile resets it
    DWORD got = 0;
    const BOOL started = CommCalls().ReadFile(port->Handle, buf, size, nullptr, &ov);
    const bool ok = Complete(*port, ov, started, port->Limits.ReadTotalMs + port->Limits.ReadIntervalMs, got);
    done = got;
    port->LastInQueue = port->LastInQueue > got ? port->LastInQueue - got : 0;
    return ok;
}

bool TWin32SerialIo::Write(THandle h, const void* buf, std::uint32_t size, std::uint32_t& done) {
    done = 0;
    TPort* port = Find(h);
    if (!port || port->Gone)
        return false;
    if (size == 0)
        return true;
    OVERLAPPED ov{};
    ov.hEvent = port->IoEvent; // WriteFile resets it
    DWORD put = 0;
    const BOOL started = CommCalls().WriteFile(port->Handle, buf, size, nullptr, &ov);
    const bool ok = Complete(*port, ov, started, std::min<DWORD>(port->Limits.WriteTotalMs, 1000), put);
    done = put;
    return ok;
}

bool TWin32SerialIo::GetModemLines(THandle h, std::uint8_t& lines) {
    lines = 0;
    TPort* port = Find(h);
    if (!port)
        return false;
    DWORD status = 0;
    if (!::GetCommModemStatus(port->Handle, &status)) {
        NoteFailure(*port);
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

bool TWin32SerialIo::SetModemLine(THandle h, TModemControl line, bool on) {
    TPort* port = Find(h);
    if (!port)
        return false;
    const DWORD function = line == TModemControl::DTR ? (on ? SETDTR : CLRDTR) : (on ? SETRTS : CLRRTS);
    if (!::EscapeCommFunction(port->Handle, function)) {
        NoteFailure(*port);
        return false;
    }
    return true;
}

// The watch's calls on one port, for the one wait in progress.
class TWin32SerialIo::TWatchCalls final : public TCommWatch::TSystem {
public:
    TWatchCalls(TWin32SerialIo& io, TPort& port) : FIo(io), FPort(port) {}

    TCommWatch::TArmResult Arm() override {
        FPort.Waiting = OVERLAPPED{};
        FPort.Waiting.hEvent = FPort.WaitEvent;
        ::ResetEvent(FPort.WaitEvent);
        FPort.WaitMask = 0;
        if (CommCalls().WaitCommEvent(FPort.Handle, &FPort.WaitMask, &FPort.Waiting))
            return TCommWatch::arFired;
        if (::GetLastError() == ERROR_IO_PENDING)
            return TCommWatch::arPending;
        FIo.NoteFailure(FPort);
        return TCommWatch::arRefused;
    }

    TCommWatch::TSleepResult SleepOnWatch(std::uint32_t timeoutMs) override {
        const THandle h = reinterpret_cast<THandle>(FPort.Handle);
        const HANDLE event = FPort.WaitEvent;
        WaitForSignalOrMessages(reinterpret_cast<TWaitable>(event), timeoutMs);
        // A handler that ran in the wait may have closed the port, or taken
        // the watch's completion in a wait of its own: look again first.
        if (FIo.Find(h) != &FPort || !FPort.Watch.Armed() || ::WaitForSingleObject(event, 0) != WAIT_OBJECT_0)
            return TCommWatch::srOther;
        // Signalled, so it has ended; Wine may fill in its status a moment
        // later, and the next arming must not reuse a record still in use.
        DWORD ignored = 0;
        if (!CommCalls().GetOverlappedResult(FPort.Handle, &FPort.Waiting, &ignored, TRUE) &&
            ::GetLastError() != ERROR_OPERATION_ABORTED)
            FIo.NoteFailure(FPort);
        return TCommWatch::srFired;
    }

    void Sleep(std::uint32_t timeoutMs) override { WaitForSignalOrMessages(NO_WAITABLE, timeoutMs); }

    bool InputGrew() override { return !FPort.Gone && FIo.InputGrew(FPort); }

private:
    TWin32SerialIo& FIo;
    TPort& FPort;
};

void TWin32SerialIo::WaitForInput(THandle h, std::uint32_t timeoutMs) {
    TPort* port = Find(h);
    if (!port || port->Gone) {
        // Nothing to watch: the wait ends by its deadline or a message.
        WaitForSignalOrMessages(NO_WAITABLE, timeoutMs);
        return;
    }
    TWatchCalls calls(*this, *port);
    port->Watch.Wait(calls, timeoutMs);
}

void TWin32SerialIo::WaitForOutputRoom(THandle, std::uint32_t timeoutMs) {
    // Output drains at the line rate; a short sleep between checks costs
    // little and cannot spin, whatever the device reports.
    ::Sleep(std::min<std::uint32_t>(timeoutMs, 2));
}

bool TWin32SerialIo::Vanished(THandle h) {
    TPort* port = Find(h);
    return !port || port->Gone;
}

TSerialIo& LocalSerialIo() {
    static TWin32SerialIo system;
    return system;
}

} // namespace platform
