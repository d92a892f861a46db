// The network port's wait for input in the window program's wait: the
// socket's event and the window's messages together, so that a handler runs
// while a reply is awaited, and a reply still wakes the wait.
#include "FakeRfc2217.h"
#include "unit/UnitExchange.h"
#include "serial/SerialIo.h"
#include "platform/vcl/Messages.h"
#include "serial/SerialDrv.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace {

TSerialPortDriver* pendingDriver = nullptr;
bool handlerRan = false;

VOID CALLBACK DisconnectInHandler(HWND, UINT, UINT_PTR id, DWORD) {
    ::KillTimer(nullptr, id);
    handlerRan = true;
    pendingDriver->Disconnect();
}

} // namespace

TEST(NetworkWait, HandlersRunWhileAReplyIsAwaited) {
    struct WaitsThroughMessages {
        WaitsThroughMessages() { platform::SetWaitHook(&vcl::MessageLoopWaits); }
        ~WaitsThroughMessages() { platform::SetWaitHook(nullptr); }
    } waits;
    rig::ServerScript script;
    script.Replies["?"] = "OK\r";
    rig::FakeRfc2217Server server(script);
    TSerialPortDriver driver(nullptr);
    driver.SetPortName(server.Address());
    ASSERT_TRUE(driver.Connect());
    char ok[] = "?\0\0";
    EXPECT_TRUE(CommandUnit(&driver, ok, "OK", 60000)); // the reply wakes the wait

    pendingDriver = &driver;
    handlerRan = false;
    ::SetTimer(nullptr, 0, 50, DisconnectInHandler);
    char buf[16];
    // Nothing was asked: no reply comes, and only the handler ends the read.
    EXPECT_EQ(driver.ReadData_inTime(buf, 16, 60000), 0u);
    EXPECT_TRUE(handlerRan);
    EXPECT_FALSE(driver.Connected());
}
