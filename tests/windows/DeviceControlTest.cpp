// The device control block the serial services program: the parity the
// driver asks for goes on the line, and no check of it.
#include <gtest/gtest.h>

#include "serial/win32/SerialPortWin32.h"

namespace {

using platform::TDeviceControl;
using platform::TParityMode;

TEST(DeviceControlBlock, ChecksNoParityWhateverTheFrame) {
    const struct {
        TParityMode parity;
        BYTE expected;
    } cases[] = {
        {TParityMode::None, NOPARITY},   {TParityMode::Odd, ODDPARITY},     {TParityMode::Even, EVENPARITY},
        {TParityMode::Mark, MARKPARITY}, {TParityMode::Space, SPACEPARITY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.expected));
        TDeviceControl settings;
        settings.BaudRate = 115200;
        settings.Parity = c.parity;
        const DCB dcb = platform::DeviceControlBlock(settings);
        EXPECT_EQ(dcb.Parity, c.expected);
        // The driver neither checks parity nor replaces bytes that fail it.
        EXPECT_EQ(dcb.fParity, 0u);
        EXPECT_EQ(dcb.fErrorChar, 0u);
    }
}

} // namespace
