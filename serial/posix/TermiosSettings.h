#pragma once
// A port's line settings as termios flags, and back again.
//
// The translation is kept apart from the system calls so that every frame
// (5 to 8 data bits, each parity, each stop-bit count) can be checked without
// a device: a pseudo-terminal refuses most of them, and the kernel's serial
// drivers may drop a setting without failing the request. After programming,
// the port's settings are read back and compared with what was asked for.
#include "serial/SerialIo.h"

#include <cstdint>
#include <string>
#include <termios.h>

namespace platform::detail {

// The part of a port's settings that the kernel may refuse, as it reads back.
struct TLineFrame {
    std::uint32_t BaudRate = 0;
    std::uint8_t ByteSize = 8;
    TParityMode Parity = TParityMode::None;
    bool TwoStopBits = false;
    bool RtsCtsFlow = false;
    bool XonXoffOutput = false;
    bool XonXoffInput = false;
    bool operator==(const TLineFrame&) const = default;
};

// Raw transfer with `settings` on top of the port's `current` termios (which
// keeps what we do not touch, such as the line discipline). A rate termios
// has a constant for is set in the result; for any other rate
// `arbitraryRate` is set and the caller programs it with the kernel's
// arbitrary-rate request. False for a character size other than 5 to 8.
bool ToTermios(const TDeviceControl& settings, const termios& current, termios& result, bool& arbitraryRate);

// What a port programmed with `settings` must read back. One and a half stop
// bits read back as two: termios knows only one or two, and a UART sends one
// and a half when asked for two with five-bit characters.
TLineFrame RequestedFrame(const TDeviceControl& settings);

// What a port reports: its termios and its output rate in bits per second.
TLineFrame FrameOf(const termios& applied, std::uint32_t baudRate);

// "115200 8N1" with " RTS/CTS" and " XON/XOFF" when on, for debug lines.
std::string FrameText(const TLineFrame& frame);

} // namespace platform::detail
