#pragma once
// Serial services on the Win32 communications API.
//
// "\\.\COMn" is the system's COMn, opened exclusively (share mode 0) and
// overlapped, so that a wait for input can sleep on a WaitCommEvent(EV_RXCHAR)
// together with the window's messages; TCommWatch decides when that watch is
// re-armed and when it is given up. Reads and writes are overlapped calls
// that end within the time limits the driver sets.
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

#include <map>

namespace platform {

// The calls that move data and end the waits on an open port: the system's
// own unless a test put others in place, to play a driver as Windows
// documents it where Wine's differs (on a pseudo-terminal Wine ends every
// WaitCommEvent at once, so a test there cannot see what ends it).
struct TCommCalls {
    BOOL(WINAPI* ReadFile)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
    BOOL(WINAPI* WriteFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
    BOOL(WINAPI* WaitCommEvent)(HANDLE, LPDWORD mask, LPOVERLAPPED);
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

class TWin32SerialIo final : public TSerialIo {
public:
    THandle Open(const std::string& portName) override;
    TOpenError LastOpenError() const override { return FLastOpen; }
    bool Close(THandle h) override;
    bool Program(THandle h, const TDeviceControl& settings) override;
    bool SetQueueSizes(THandle h, std::uint32_t inBytes, std::uint32_t outBytes) override;
    bool SetTimeLimits(THandle h, const TTimeLimits& limits) override;
    bool Purge(THandle h, bool input, bool output) override;
    bool QueryQueues(THandle h, std::uint32_t& inQueue, std::uint32_t& outQueue) override;
    bool Read(THandle h, void* buf, std::uint32_t size, std::uint32_t& done) override;
    bool Write(THandle h, const void* buf, std::uint32_t size, std::uint32_t& done) override;
    bool GetModemLines(THandle h, std::uint8_t& lines) override;
    bool SetModemLine(THandle h, TModemControl line, bool on) override;
    void WaitForInput(THandle h, std::uint32_t timeoutMs) override;
    void WaitForOutputRoom(THandle h, std::uint32_t timeoutMs) override;
    bool Vanished(THandle h) override;

private:
    struct TPort {
        HANDLE Handle = INVALID_HANDLE_VALUE;
        HANDLE IoEvent = nullptr;   // reads and writes
        HANDLE WaitEvent = nullptr; // the pending WaitCommEvent
        OVERLAPPED Waiting{};
        DWORD WaitMask = 0;
        TCommWatch Watch;      // when the WaitCommEvent is armed, re-armed or given up
        DWORD LastInQueue = 0; // input queued at the last look
        TTimeLimits Limits;
        bool Gone = false;
    };
    class TWatchCalls;
    TPort* Find(THandle h);
    // Notes the last error of a failed call; true when it says the device is gone.
    bool NoteFailure(TPort& port);
    bool Complete(TPort& port, OVERLAPPED& ov, BOOL started, DWORD limitMs, DWORD& done);
    void EndWait(TPort& port);
    // Whether more input is queued than at the last look.
    bool InputGrew(TPort& port);

    std::map<THandle, TPort> FPorts;
    TOpenError FLastOpen;
};

} // namespace platform
