/*
 * Translates a device control request into termios flags, and termios back into a frame that can
 * be compared with the request. ToTermios builds the settings to program; once the port is read
 * back, FrameOf reduces what it reports and RequestedFrame reduces what was asked to the same
 * TLineFrame, so a plain comparison shows a setting that did not take. FrameText puts a frame into
 * words. The functions share no state.
 */
#include "serial/posix/TermiosSettings.h"
#include "serial/posix/TermiosParityLinux.h"
#include "serial/posix/TermiosSpeed.h"

#include <string>

namespace platform::detail {

// On false, `t` is already partly rewritten and has no character size chosen, so it must not be
// applied.
bool ToTermios(const TDeviceControl& s, const termios& current, termios& t, bool& arbitraryRate) {
    t = current;
    arbitraryRate = false;
    ::cfmakeraw(&t);
    // With INPCK off, a character with wrong parity arrives as ordinary data.
    t.c_iflag &= ~tcflag_t(INPCK | IGNPAR | PARMRK | ISTRIP | IXON | IXOFF | IXANY | IGNBRK | BRKINT);
    // The fields are cleared first because the cases below only OR bits in: cfmakeraw leaves CS8,
    // and CS7 ORed into that would still read as CS8.
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | kMarkSpaceParity | CSTOPB | CRTSCTS);
    // CLOCAL: the carrier line does not gate the port; HUPCL: DTR and RTS
    // drop when the port is closed, as they were raised only while open.
    t.c_cflag |= CREAD | CLOCAL | HUPCL;
    switch (s.ByteSize) {
    case 5:
        t.c_cflag |= CS5;
        break;
    case 6:
        t.c_cflag |= CS6;
        break;
    case 7:
        t.c_cflag |= CS7;
        break;
    case 8:
        t.c_cflag |= CS8;
        break;
    default:
        return false;
    }
    switch (s.Parity) {
    case TParityMode::None:
        break;
    case TParityMode::Odd:
        t.c_cflag |= PARENB | PARODD;
        break;
    case TParityMode::Even:
        t.c_cflag |= PARENB;
        break;
    case TParityMode::Mark:
        t.c_cflag |= PARENB | kMarkSpaceParity | PARODD;
        break;
    case TParityMode::Space:
        t.c_cflag |= PARENB | kMarkSpaceParity;
        break;
    }
    if (s.StopBits != TStopBitsMode::One)
        t.c_cflag |= CSTOPB;
    // CRTSCTS switches both directions together, so asking for either one turns on both.
    if (s.Rts == TRtsMode::Handshake || s.CtsOutputFlow)
        t.c_cflag |= CRTSCTS;
    if (s.XonXoffOutput)
        t.c_iflag |= IXON;
    if (s.XonXoffInput)
        t.c_iflag |= IXOFF;
    t.c_cc[VSTART] = s.XonChar;
    t.c_cc[VSTOP] = s.XoffChar;
    // Reads return at once with what is queued; the driver does the waiting.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;

    // B0 is never programmed, as it would mean hang up. For a rate without a constant, 0 included,
    // `t` keeps the speed of `current`.
    speed_t speed = StandardSpeed(s.BaudRate);
    if (speed == B0) {
        arbitraryRate = true;
    } else {
        ::cfsetispeed(&t, speed);
        ::cfsetospeed(&t, speed);
    }
    return true;
}

TLineFrame RequestedFrame(const TDeviceControl& s) {
    TLineFrame frame;
    frame.BaudRate = s.BaudRate;
    frame.ByteSize = s.ByteSize;
    frame.Parity = s.Parity;
    frame.TwoStopBits = s.StopBits != TStopBitsMode::One;
    // Folded the same way as in ToTermios, or the comparison with the read-back would fail.
    frame.RtsCtsFlow = s.Rts == TRtsMode::Handshake || s.CtsOutputFlow;
    frame.XonXoffOutput = s.XonXoffOutput;
    frame.XonXoffInput = s.XonXoffInput;
    return frame;
}

// The rate comes in separately because the speed constants in `t` cannot express every rate.
TLineFrame FrameOf(const termios& t, std::uint32_t baudRate) {
    TLineFrame frame;
    frame.BaudRate = baudRate;
    switch (t.c_cflag & CSIZE) {
    case CS5:
        frame.ByteSize = 5;
        break;
    case CS6:
        frame.ByteSize = 6;
        break;
    case CS7:
        frame.ByteSize = 7;
        break;
    default:
        frame.ByteSize = 8;
        break;
    }
    if (!(t.c_cflag & PARENB))
        frame.Parity = TParityMode::None;
    else if (t.c_cflag & kMarkSpaceParity)
        frame.Parity = (t.c_cflag & PARODD) ? TParityMode::Mark : TParityMode::Space;
    else
        frame.Parity = (t.c_cflag & PARODD) ? TParityMode::Odd : TParityMode::Even;
    frame.TwoStopBits = (t.c_cflag & CSTOPB) != 0;
    frame.RtsCtsFlow = (t.c_cflag & CRTSCTS) != 0;
    frame.XonXoffOutput = (t.c_iflag & IXON) != 0;
    frame.XonXoffInput = (t.c_iflag & IXOFF) != 0;
    return frame;
}

std::string FrameText(const TLineFrame& f) {
    // Indexed by the value of TParityMode, so the letters must follow the order of its
    // enumerators; the modulo keeps the index inside the table.
    static const char parity[] = {'N', 'O', 'E', 'M', 'S'};
    std::string text = std::to_string(f.BaudRate) + " " + std::to_string(unsigned(f.ByteSize)) +
                       parity[unsigned(f.Parity) % 5] + (f.TwoStopBits ? "2" : "1");
    if (f.RtsCtsFlow)
        text += " RTS/CTS";
    if (f.XonXoffOutput || f.XonXoffInput)
        text += std::string(" XON/XOFF") + (f.XonXoffOutput && f.XonXoffInput ? "" : f.XonXoffOutput ? " out" : " in");
    return text;
}

} // namespace platform::detail
