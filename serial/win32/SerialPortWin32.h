#pragma once
// Serial services on the Win32 communications API.
//
// "\\.\COMn" is the system's COMn, opened exclusively (share mode 0) and
// overlapped, so that a wait for input can sleep on an overlapped read of one
// byte together with the window's messages; TCommWatch decides when that
// read is started again, what becomes of its byte and when it is given up.
// The port's read time limits are those of a read that returns at once with
// what is queued and otherwise ends on the first byte (ReadIntervalTimeout
// and ReadTotalTimeoutMultiplier MAXDWORD); the driver's limits bound how
// long a read is waited for before it is cancelled. Writes are overlapped
// calls that end within the write limit.
//
// A device that goes away (a USB adapter pulled) makes the handle's calls
// fail with errors such as ERROR_ACCESS_DENIED, ERROR_BAD_COMMAND or
// ERROR_OPERATION_ABORTED; from then on the port reports no input, no room
// for output, and waits on it only sleep until their deadline. Devices
// without modem lines (Wine's view of a pseudo-terminal) refuse the line
// requests with ERROR_NOT_SUPPORTED; that is no failure of programming.
#include "serial/win32/CommWatch.h"
#include "serial/SerialIo.h"

#include <windows.h>

#include <memory>

namespace platform {

// The calls that move data and end the waits on an open port: the system's
// own unless a test put others in place, to play a driver as Windows
// documents it where Wine's differs (Wine ends a pending read on a
// pseudo-terminal only when bytes come, so a test there cannot see what a
// stalled read's cancel does to the watch).
struct TCommCalls {
    BOOL(WINAPI* ReadFile)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
    BOOL(WINAPI* WriteFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
    BOOL(WINAPI* GetOverlappedResult)(HANDLE, LPOVERLAPPED, LPDWORD done, BOOL wait);
    BOOL(WINAPI* CancelIoEx)(HANDLE, LPOVERLAPPED);
    BOOL(WINAPI* ClearCommError)(HANDLE, LPDWORD errors, LPCOMSTAT);
};
const TCommCalls& CommCalls();
// Puts `calls` in place (they must outlive their use); nullptr restores the
// system's own.
void SetCommCalls(const TCommCalls* calls);
// The system's own calls, for a test's calls to pass on to.
const TCommCalls& SystemCommCalls();

// The device control block that programs `settings`.
DCB DeviceControlBlock(const TDeviceControl& settings);

// Sorts a system error code of opening a port into what it means for the
// user; `device` is the name that was opened.
TOpenError OpenErrorOf(DWORD error, const std::string& device);

// One port open on a handle of the system's.
class TWin32SerialPort final : public TSerialPort {
public:
    // Takes `handle`, opened overlapped, and its two events.
    TWin32SerialPort(HANDLE handle, HANDLE ioEvent, HANDLE waitEvent);
    // Ends the watch's pending read, drops unsent output and closes the handle.
    ~TWin32SerialPort() override;
    TWin32SerialPort(const TWin32SerialPort&) = delete;
    TWin32SerialPort& operator=(const TWin32SerialPort&) = delete;

    bool Program(const TDeviceControl& settings) override;
    bool SetQueueSizes(std::uint32_t inBytes, std::uint32_t outBytes) override;
    bool SetTimeLimits(const TTimeLimits& limits) override;
    bool Purge(bool input, bool output) override;
    bool QueryQueues(std::uint32_t& inQueue, std::uint32_t& outQueue) override;
    bool Read(void* buf, std::uint32_t size, std::uint32_t& done) override;
    bool Write(const void* buf, std::uint32_t size, std::uint32_t& done) override;
    bool GetModemLines(std::uint8_t& lines) override;
    bool SetModemLine(TModemControl line, bool on) override;
    void WaitForInput(std::uint32_t timeoutMs) override;
    void WaitForOutputRoom(std::uint32_t timeoutMs) override;
    bool Vanished() override;

private:
    class TWatchCalls;
    // Notes the last error of a failed call; true when it says the device is gone.
    bool NoteFailure();
    bool Complete(OVERLAPPED& ov, BOOL started, DWORD limitMs, DWORD& done);
    template <class TStart> bool Transfer(std::uint32_t size, DWORD limitMs, std::uint32_t& done, TStart start);
    // Takes the watch's read when it has ended; with `cancel`, ends it first
    // when it has not.
    void EndWatchRead(bool cancel);
    // How the watch's read that took `took` bytes ended.
    TCommWatch::TReadEnd WatchReadEnd(DWORD took) const;
    // Whether more input is queued than at the last look.
    bool InputGrew();

    HANDLE FHandle;
    HANDLE FIoEvent;   // reads and writes
    HANDLE FWaitEvent; // the watch's pending read
    OVERLAPPED FWaiting{};
    std::uint32_t FWatchStart = 0; // when the watch's read started, in ticks
    TCommWatch FWatch;      // when the watch's read is started, what it took, when it is given up
    DWORD FLastInQueue = 0; // input queued at the last look
    TTimeLimits FLimits;
    bool FGone = false;
};

class TWin32SerialIo final : public TSerialIo {
public:
    std::shared_ptr<TSerialPort> Open(const std::string& portName, TOpenError& error) override;
};

} // namespace platform
