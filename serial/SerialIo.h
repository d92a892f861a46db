#pragma once
// The operating system's serial services, as the serial driver uses them.
//
// One implementation talks to real devices (termios); tests put an in-memory
// one in its place with SetSerialIo(). Every call is made on the window's
// thread and returns at once unless it says otherwise.
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

enum class TParityMode : std::uint8_t { None, Odd, Even, Mark, Space };
enum class TStopBitsMode : std::uint8_t { One, OneAndHalf, Two };
enum class TRtsMode : std::uint8_t { Low, High, Handshake };

// A complete set of line settings for a port.
struct TDeviceControl {
    std::uint32_t BaudRate = 9600;
    std::uint8_t ByteSize = 8; // 5 .. 8 data bits
    TParityMode Parity = TParityMode::None;
    TStopBitsMode StopBits = TStopBitsMode::One;
    bool DtrOn = true; // DTR asserted while the port is open
    TRtsMode Rts = TRtsMode::High;
    bool CtsOutputFlow = false; // output waits for CTS
    bool XonXoffOutput = false;
    bool XonXoffInput = false;
    std::uint8_t XonChar = 17;
    std::uint8_t XoffChar = 19;
    std::uint16_t XonLimit = 0;
    std::uint16_t XoffLimit = 0;
};

struct TTimeLimits {
    std::uint32_t ReadIntervalMs = 0;
    std::uint32_t ReadTotalMs = 0;
    std::uint32_t WriteTotalMs = 0;
};

// Why a port did not open, in the user's terms; each system sorts its own
// error codes into these in one place.
enum class TOpenFailure : std::uint8_t {
    None,         // the last open succeeded (or none was tried)
    Missing,      // no such device
    NotPermitted, // this user may not open it
    Held,         // another program holds it
    NotSerial,    // it opens, but is no serial port
    Gone,         // its name is there, but no device answers (adapter unplugged)
    Unreachable,  // a network port whose server does not answer (or whose host has no address)
    NotRfc2217,   // a network port whose server serves no serial port (a plain TCP port)
    ServerClosed, // a network port whose server closed the connection while it opened
    BadMapEntry,  // a COM number whose port map entry cannot be read or names no port
    Other
};

struct TOpenError {
    TOpenFailure Kind = TOpenFailure::None;
    std::string Device;     // what was opened: the path a port name resolved to
    std::string SystemText; // the system's own words for the error
};

// The failure in plain words with what to do about it, for a status line or
// a terminal.
std::string OpenFailureText(const TOpenError& error);
// The words for a local port that is missing, not permitted, held or gone,
// with this system's hints (each system's serial file gives them).
std::string LocalOpenFailureText(const TOpenError& error);

// Modem lines, as a bit set.
enum TModemLines : std::uint8_t { mlCTS = 1, mlDSR = 2, mlRING = 4, mlCD = 8 };
enum class TModemControl : std::uint8_t { DTR, RTS };

// One open port; closing it is destroying it. Each kind of port keeps its
// own state in its object, its failure texts included.
//
// The waits process window messages, and a handler run there may drop the
// port: whoever calls a port's methods keeps it alive until they return
// (the driver holds a copy of its shared_ptr for each call), and a port
// returns promptly from a wait whose caller no longer wants it.
class TSerialPort {
public:
    virtual ~TSerialPort() = default;

    virtual bool Program(const TDeviceControl& settings) = 0;
    // Why the last Program failed, where the services know more than that
    // the device refused (a network server's words); "" otherwise.
    virtual std::string SettingsFailure() const { return {}; }
    virtual bool SetQueueSizes(std::uint32_t inBytes, std::uint32_t outBytes) = 0;
    virtual bool SetTimeLimits(const TTimeLimits& limits) = 0;
    virtual bool Purge(bool input, bool output) = 0;

    // Bytes waiting in the input queue and in the output queue.
    virtual bool QueryQueues(std::uint32_t& inQueue, std::uint32_t& outQueue) = 0;

    // Read takes what the input queue holds, up to `size`, without waiting.
    // Write hands over what the output queue takes within the write limit.
    virtual bool Read(void* buf, std::uint32_t size, std::uint32_t& done) = 0;
    virtual bool Write(const void* buf, std::uint32_t size, std::uint32_t& done) = 0;

    virtual bool GetModemLines(std::uint8_t& lines) = 0;
    virtual bool SetModemLine(TModemControl line, bool on) = 0;

    // Sleeps until input arrives that was not queued at the last QueryQueues,
    // a window message is waiting, the device goes away, or `timeoutMs`
    // pass, whichever comes first. Processes window messages it wakes for.
    virtual void WaitForInput(std::uint32_t timeoutMs) = 0;

    // Sleeps until the output queue may take bytes or `timeoutMs` pass.
    virtual void WaitForOutputRoom(std::uint32_t timeoutMs) = 0;

    // True once the device has gone away (adapter unplugged, far side of a
    // pseudo-terminal closed): it can neither deliver nor take bytes again.
    virtual bool Vanished() = 0;
};

// Opens ports: of one kind (each kind of port has its services), or of
// every kind (the system's, which picks the services by the name).
class TSerialIo {
public:
    virtual ~TSerialIo() = default;

    // Opens an existing device for reading and writing, held exclusively.
    // `portName` is "\\.\COMn", a device path or a network address. The
    // open port, or nullptr with `error` saying why (Kind None after one
    // that opened).
    virtual std::shared_ptr<TSerialPort> Open(const std::string& portName, TOpenError& error) = 0;
};

// The implementation in use: the system's unless a test replaced it.
TSerialIo& SerialIo();
// The system's implementation: each port goes to the backend of its kind
// (serial/PortKinds.h), COM ports through the port map.
TSerialIo& SystemSerialIo();
// nullptr restores the system's implementation.
void SetSerialIo(TSerialIo* io);

} // namespace platform
