#pragma once
// Serial services on POSIX termios.
//
// Handles are file descriptors. Ports are opened non-blocking and held
// exclusively: an advisory flock() that other serial programs honour, and
// the kernel's exclusive-tty mode (which root bypasses).
//
// Input that arrived but was not yet taken is moved from the kernel into a
// small queue of our own when the queues are queried, so that a partly
// received reply does not keep the descriptor readable and a wait for the
// rest can sleep. That queue counts as part of the port's input queue:
// counts, reads and purges include it.
//
// A device that goes away (adapter unplugged, far side of a pseudo-terminal
// closed) is noticed when polling it reports a hang-up or an error, or a
// request fails with EIO and similar (never by a read of 0 bytes alone: with
// VMIN = VTIME = 0 an empty tty reads 0 too); from then on the port reports no input, no room for
// output, and waits on it only sleep until their deadline.
//
// A port whose line settings were changed gets back the settings it had
// when it was opened as it is closed: a port name that leads somewhere
// unexpected (a terminal, say) is left as it was found. A line to a device
// (a tty without a window size) gets them back without local echo, so that
// a reply arriving after the close is not echoed back to the unit.
#include "serial/posix/KernelLineLinux.h"
#include "serial/SerialIo.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform {

// Sorts an error number of an open (and of the checks right after it) into
// what it means for the user; `device` is the path that was opened.
TOpenError OpenErrorOf(int error, const std::string& device);

class TPosixSerialIo final : public TSerialIo {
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

    // The system's error number of the last request that failed, on any port
    // (an open included), and a line saying what failed; 0 and "" before any.
    // With QM5_DEBUG set in the environment the line of a request on an open
    // port also goes to stderr (why an open failed, its caller tells).
    int LastError() const { return FLastError; }
    const std::string& LastErrorText() const { return FLastErrorText; }

private:
    struct TPort {
        int Fd = -1;
        std::vector<std::uint8_t> Received; // taken from the kernel, not yet read
        std::uint32_t InQueueSize = 4096;
        std::uint32_t LeftInKernel = 0; // bytes the kernel still held at the last query
        TTimeLimits Limits;
        bool Gone = false;
        detail::TKernelLineSettings Found{}; // as opened (a line without echo), to be put back on close
        bool FoundKept = false;
        bool Changed = false; // the settings were (or may have been) changed
    };
    TPort* Find(THandle h);
    void NoteFailure(TPort& port, int error);
    bool Fail(TPort* port, const std::string& what, int error); // records, returns false
    void FailOpen(const std::string& device, const std::string& what, int error);
    bool HungUp(TPort& port);
    void TakeFromKernel(TPort& port);

    std::unordered_map<THandle, TPort> FPorts;
    int FLastError = 0;
    std::string FLastErrorText;
    TOpenError FLastOpen;
};

} // namespace platform
