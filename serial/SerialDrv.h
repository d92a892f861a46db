#pragma once
// TSerialPortDriver: the program's only way to the measuring unit.
//
// Opens one serial port, programs its line settings, purges its queues,
// writes blocks with a no-progress timeout and reads an exact number of
// bytes within a timeout. While a read waits, the window keeps processing
// its messages, so handlers may run nested inside a read; such a handler may
// end the read with Disconnect(), and may drop the driver with Dispose(),
// which defers the deletion until the read has returned.
#include <cstdint>
#include <memory>
#include <string>

#include "ports/PortName.h"
#include "serial/SerialIo.h"
#include "platform/vcl/Classes.h"

enum TPortNumber : std::uint8_t {
    pnCustom = 0,
    pnCOM1,
    pnCOM2,
    pnCOM3,
    pnCOM4,
    pnCOM5,
    pnCOM6,
    pnCOM7,
    pnCOM8,
    pnCOM9,
    pnCOM10,
    pnCOM11,
    pnCOM12,
    pnCOM13,
    pnCOM14,
    pnCOM15,
    pnCOM16
};

enum TBaudRate : std::uint8_t {
    brCustom = 0,
    br110,
    br300,
    br600,
    br1200,
    br2400,
    br4800,
    br9600,
    br14400,
    br19200,
    br38400,
    br56000,
    br57600,
    br115200,
    br128000,
    br256000
};

enum TDataBits : std::uint8_t { db5BITS, db6BITS, db7BITS, db8BITS };
enum TStopBits : std::uint8_t { sb1BITS, sb1HALFBITS, sb2BITS };
enum TParity : std::uint8_t { ptNONE, ptODD, ptEVEN, ptMARK, ptSPACE };
enum THwFlowControl : std::uint8_t { hfNONE, hfNONERTSON, hfRTSCTS };
enum TSwFlowControl : std::uint8_t { sfNONE, sfXONXOFF };
enum TLineStatus : std::uint8_t { lsCTS, lsDSR, lsRING, lsCD };

// A set of TLineStatus: member n is bit n.
struct TLineStatusSet {
    std::uint8_t Bits = 0;
    bool Contains(TLineStatus s) const { return (Bits >> s) & 1u; }
    void Include(TLineStatus s) { Bits = std::uint8_t(Bits | (1u << s)); }
    bool Empty() const { return Bits == 0; }
    bool operator==(const TLineStatusSet&) const = default;
};

// Bits per second of a symbolic rate; 0 for brCustom.
std::uint32_t BaudRateOf(TBaudRate b);

// Milliseconds to receive `size` bytes at rate `b`, 10 bits a byte, rounded to
// the nearest integer (halves to even). `b` must not be brCustom.
std::uint32_t DelayForRX(TBaudRate b, std::uint32_t size);

class TSerialPortDriver : public vcl::TComponent {
public:
    explicit TSerialPortDriver(vcl::TComponent* owner);
    ~TSerialPortDriver() override;

    TSerialPortDriver(const TSerialPortDriver&) = delete;
    TSerialPortDriver& operator=(const TSerialPortDriver&) = delete;

    // Deletes `driver` now, or, when one of its reads is pending (the caller
    // runs nested inside it), as soon as the outermost pending read has
    // returned. Null is allowed. The caller must not use the pointer again.
    static void Dispose(TSerialPortDriver* driver);

    // Port and line settings.
    void SetPort(TPortNumber n);
    void SetPortName(const std::string& name);
    void SetBaudRate(TBaudRate b);
    void SetBaudRateValue(std::uint32_t bitsPerSecond);
    void SetDataBits(TDataBits d);
    void SetStopBits(TStopBits s);
    void SetParity(TParity p);
    void SetHwFlowControl(THwFlowControl h);
    void SetSwFlowControl(TSwFlowControl s);
    void SetInBufSize(std::uint32_t n);
    void SetOutBufSize(std::uint32_t n);

    TPortNumber Port() const { return FPort; }
    const std::string& PortName() const { return FPortName; }
    TBaudRate BaudRate() const { return FBaudRate; }
    std::uint32_t BaudRateValue() const { return FBaudRateValue; }
    TDataBits DataBits() const { return FDataBits; }
    TStopBits StopBits() const { return FStopBits; }
    TParity Parity() const { return FParity; }
    THwFlowControl HwFlow() const { return FHwFlow; }
    TSwFlowControl SwFlow() const { return FSwFlow; }
    std::uint32_t InBufSize() const { return FInBufSize; }
    std::uint32_t OutBufSize() const { return FOutBufSize; }

    // Written straight into the driver; they re-apply nothing.
    bool EnableDTROnOpen = true;
    std::uint16_t OutputTimeout = 500; // ms without progress before a send gives up
    std::uint32_t InputTimeout = 200;  // ms a read waits; ReadData_inTime replaces it
    bool CheckLineStatus = false;      // a send stops when no modem line is active

    bool Connect();
    void Disconnect();
    bool Connected() const { return FOpenPort != nullptr; }
    // Why the last Connect failed: the port did not open (Kind not None), or
    // it opened and refused the settings; SettingsFailure() then says more
    // where the services know more (it tells of the last settings given).
    const platform::TOpenError& OpenError() const { return FOpenError; }
    const std::string& SettingsFailure() const { return FSettingsFailure; }
    bool ApplyCOMSettings();
    bool FlushBuffers(bool inBuf, bool outBuf);

    std::uint32_t CountRX();
    std::uint16_t OutFreeSpace();

    std::uint32_t SendDataEx(const void* buf, std::uint32_t size, std::uint32_t timeoutMs);
    std::uint32_t SendData(const void* buf, std::uint32_t size);
    bool SendByte(std::uint8_t b);
    bool SendChar(char ch);
    bool SendString(const std::string& s);
    bool SendZString(const char* s);

    std::uint32_t ReadData(void* buf, std::uint32_t count);
    std::uint32_t ReadData_inTime(void* buf, std::uint32_t count, std::uint32_t timeoutMs);
    bool ReadByte(std::uint8_t& b);
    bool ReadChar(char& ch);

    void ToggleDTR(bool on);
    void ToggleRTS(bool on);
    TLineStatusSet GetLineStatus();

private:
    // The open port. Every call holds a copy of it until it returns: a
    // handler run in a wait may disconnect, and the port must outlive its
    // own call.
    std::shared_ptr<platform::TSerialPort> FOpenPort;
    platform::TOpenError FOpenError;
    std::string FSettingsFailure;
    TPortNumber FPort = pnCOM2;
    std::string FPortName = platform::TPortName::OfCom(pnCOM2).SystemName();
    TBaudRate FBaudRate = br9600;
    std::uint32_t FBaudRateValue = 9600;
    TDataBits FDataBits = db8BITS;
    TStopBits FStopBits = sb1BITS;
    TParity FParity = ptNONE;
    THwFlowControl FHwFlow = hfNONERTSON;
    TSwFlowControl FSwFlow = sfNONE;
    std::uint32_t FInBufSize = 2048;
    std::uint32_t FOutBufSize = 2048;
    bool FReadAbort = false;

    // Reads in progress on this driver (nested reads count each), and whether
    // Dispose() asked for deletion once the last of them has returned.
    unsigned FPendingReads = 0;
    bool FDisposeRequested = false;
    friend class TPendingRead;
};
