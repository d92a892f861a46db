#pragma once
// Serial services on POSIX termios.
//
// Each port keeps its file descriptor. Ports are opened non-blocking and held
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
#include <vector>

namespace platform {

// Sorts an error number of an open (and of the checks right after it) into
// what it means for the user; `device` is the path that was opened.
TOpenError OpenErrorOf(int error, const std::string& device);

// One port open on a descriptor.
class TPosixSerialPort final : public TSerialPort {
public:
    // Takes `fd`, which was opened and locked, and remembers its settings
    // as found.
    explicit TPosixSerialPort(int fd);
    // Puts back the settings it was found with, and closes the descriptor.
    ~TPosixSerialPort() override;
    TPosixSerialPort(const TPosixSerialPort&) = delete;
    TPosixSerialPort& operator=(const TPosixSerialPort&) = delete;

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

    int Fd() const { return FFd; }
    // The system's error number of the last request on this port that
    // failed, and a line saying what failed; 0 and "" before any. With
    // QM5_DEBUG set in the environment the line also goes to stderr.
    int LastError() const { return FLastError; }
    const std::string& LastErrorText() const { return FLastErrorText; }

private:
    bool Fail(const std::string& what, int error); // records, returns false
    bool HungUp();
    void TakeFromKernel();

    int FFd;
    std::vector<std::uint8_t> FReceived; // taken from the kernel, not yet read
    std::uint32_t FInQueueSize = 4096;
    std::uint32_t FLeftInKernel = 0; // bytes the kernel still held at the last query
    TTimeLimits FLimits;
    bool FGone = false;
    detail::TKernelLineSettings FFound{}; // as opened (a line without echo), to be put back on close
    bool FFoundKept = false;
    bool FChanged = false; // the settings were (or may have been) changed
    int FLastError = 0;
    std::string FLastErrorText;
};

class TPosixSerialIo final : public TSerialIo {
public:
    std::shared_ptr<TSerialPort> Open(const std::string& portName, TOpenError& error) override {
        return OpenPort(portName, error);
    }
    // The same, as the port it is.
    std::shared_ptr<TPosixSerialPort> OpenPort(const std::string& portName, TOpenError& error);
};

} // namespace platform
