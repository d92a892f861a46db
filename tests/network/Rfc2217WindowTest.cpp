// The window on a unit behind a real RFC 2217 server: qm5sim on a
// pseudo-terminal, ser2net or python3-serial's server in front of it on the
// loopback address, and COM3 a port-map link whose text is the address.
#include <QAbstractButton>
#include <QApplication>

#include <gtest/gtest.h>

#include "Toolkit.h"

#include <cmath>
#include <optional>
#include <string>
#include <unistd.h>

#include "FakeUnit.h"
#include "NetworkUnit.h"
#include "SlowClock.h"
#include "WindowFixture.h"
#include "WindowState.h"
#include "app/Demo_Main.h"
#include "platform/vcl/Dialogs.h"
#include "platform/vcl/QtHandles.h"

using rig::ServerKind;
using vcl::String;

namespace {

// A value as the unit sends it (+12.345); nullopt for anything else.
std::optional<double> Reading(const String& text) {
    if (text.size() != 7 || (text[0] != '+' && text[0] != '-') || text[3] != '.')
        return std::nullopt;
    return std::stod(text);
}

class WindowOverNetwork : public rig::WindowFixture<::testing::TestWithParam<ServerKind>> {
protected:
    void SetUp() override {
        server.emplace(GetParam(), sim.Device());
        map.Link(3, server->Address());
        OpenWindow();
    }
    void TearDown() override { CloseWindow(); }

    static void Click(vcl::TControl* control) { static_cast<QAbstractButton*>(vcl::qt::WidgetOf(control))->click(); }
    static String Status() { return FormMain->EditStatus->Text.Get(); }

    // The connection check; a unit's reply that missed its limit on a busy
    // machine fails it as a silent unit would, so it is tried again then.
    void Check() {
        ASSERT_EQ(ControlSet(), "Idle");
        for (int attempt = 0; attempt < 3; ++attempt) {
            Click(FormMain->CheckBtn);
            if (ControlSet() == "Connected")
                return;
        }
        FAIL() << Status() << "\n" << server->Log();
    }

    rig::SlowClock clock; // the exchanges' limits hold however busy the machine is
    rig::ScopedPortMap map;
    rig::SimulatorOnPty sim;
    std::optional<rig::Rfc2217Server> server;
};

std::string ServerName(const ::testing::TestParamInfo<ServerKind>& info) {
    return info.param == ServerKind::Ser2net ? "ser2net" : "pyserial";
}

} // namespace

// The whole round through the server: check, frequency write and read,
// zero shift, measuring with peak hold, stop.
TEST_P(WindowOverNetwork, ChecksSetsAndMeasuresWithPeakHold) {
    ASSERT_NO_FATAL_FAILURE(Check());
    EXPECT_EQ(Status(), "QM5 ユニット接続確認できました : 1.00");
    EXPECT_TRUE(boxes.empty());

    FormMain->ComboSPS->ItemIndex = 3; // 50Hz
    Click(FormMain->ButtonWriteSetting);
    EXPECT_EQ(Status(), "計測周波数変更完了 ...");
    FormMain->ComboSPS->ItemIndex = 0;
    Click(FormMain->ButtonReadSetting);
    EXPECT_EQ(Status(), "計測周波数読出し完了 ...");
    EXPECT_EQ(FormMain->ComboSPS->ItemIndex, 3) << "the unit kept what was written";

    Click(FormMain->ButtonShiftON);
    EXPECT_EQ(Status(), "ゼロシフト設定");
    Click(FormMain->ButtonShiftOFF);
    EXPECT_EQ(Status(), "ゼロシフト解除");
    EXPECT_NE(sim.Log().find("\"ZS\\r\" -> \"OK\\r\""), std::string::npos) << sim.Log();
    EXPECT_NE(sim.Log().find("\"ZR\\r\" -> \"OK\\r\""), std::string::npos) << sim.Log();
    ASSERT_EQ(ControlSet(), "Connected");

    Click(FormMain->ButtonStart);
    ASSERT_EQ(ControlSet(), "Measuring") << Status();
    Click(FormMain->ButtonPeakHoldON);
    ASSERT_EQ(Status(), "ピークホールド開始");
    // A few ticks with the peaks shown; the held peaks bracket every value.
    int ticks = 0;
    String last;
    ASSERT_TRUE(WaitUntil([&] {
        const String value = FormMain->EditMain->Text.Get();
        if (value != last && Reading(FormMain->EditMax->Text.Get()) && Reading(FormMain->EditMin->Text.Get())) {
            last = value;
            ++ticks;
        }
        return ticks >= 3 || ControlSet() != "Measuring";
    })) << Status();
    ASSERT_EQ(ControlSet(), "Measuring") << Status();
    Click(FormMain->ButtonStart);
    EXPECT_EQ(ControlSet(), "Connected");
    const auto value = Reading(FormMain->EditMain->Text.Get());
    const auto max = Reading(FormMain->EditMax->Text.Get());
    const auto min = Reading(FormMain->EditMin->Text.Get());
    ASSERT_TRUE(value && max && min);
    EXPECT_LE(*min, *value);
    EXPECT_GE(*max, *value);
}

// 38.4k asked of the server is what the device gets, and acknowledged: the
// check connects at either rate.
TEST_P(WindowOverNetwork, TheLineRateReachesTheDevice) {
    for (bool slow : {true, false}) {
        SCOPED_TRACE(slow ? "38400" : "115200");
        // The rate is chosen before a check, in a window that runs anew.
        vcl::Application->DestroyForms();
        vcl::Application->CreateForm(FormMain);
        FormMain->Show();
        FormMain->CheckBox1->Checked = slow;
        ASSERT_NO_FATAL_FAILURE(Check());
        EXPECT_EQ(FormMain->EditCom->Text.Get(), slow ? "COM3 /38.4k baud" : "COM3 /115.2k baud");
        if (::geteuid() == 0) { // a device the server holds exclusively opens for root only
            EXPECT_EQ(sim.LineRate(), slow ? 38400u : 115200u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, WindowOverNetwork, ::testing::Values(ServerKind::Ser2net, ServerKind::PySerial),
                         ServerName);

using WindowOverSer2net = WindowOverNetwork;

// The server goes away while measuring: measuring ends with the program's
// own status, as for a pulled adapter; once the server is back a new check
// connects afresh.
TEST_P(WindowOverSer2net, AServerStoppedWhileMeasuringIsAVanishedDevice) {
    ASSERT_NO_FATAL_FAILURE(Check());
    Click(FormMain->ButtonStart);
    ASSERT_EQ(ControlSet(), "Measuring") << Status();
    ASSERT_TRUE(WaitUntil([] { return Reading(FormMain->EditMain->Text.Get()).has_value(); })) << Status();

    server->Stop();
    ASSERT_TRUE(WaitUntil([] { return ControlSet() == "Idle"; })) << Status();
    EXPECT_EQ(Status(), "QM5 データ取得エラーです");
    EXPECT_FALSE(FormMain->Timer1->Enabled);
    EXPECT_FALSE(FormMain->UnitConnected);
    Click(FormMain->CheckBtn);
    EXPECT_EQ(ControlSet(), "Idle") << "nothing listens now";
    EXPECT_EQ(Status(), "COMポートが開けません ...");

    server->Start();
    ASSERT_NO_FATAL_FAILURE(Check());
    EXPECT_TRUE(FormMain->UnitConnected);
}

// ser2net serves one client: a second is refused, as a local port held by
// another program is.
TEST_P(WindowOverSer2net, APortServedToAnotherClientIsHeld) {
    {
        rig::HeldConnection other(server->Port());
        ASSERT_TRUE(other.Served());
        Click(FormMain->CheckBtn);
        EXPECT_EQ(Status(), "COMポートが開けません ...");
        EXPECT_EQ(ControlSet(), "Idle");
        EXPECT_TRUE(boxes.empty());
    }
    // Once the other client has left, the port is ours.
    ASSERT_TRUE(WaitUntil([&] {
        Click(FormMain->CheckBtn);
        return ControlSet() == "Connected";
    })) << Status();
}

INSTANTIATE_TEST_SUITE_P(Servers, WindowOverSer2net, ::testing::Values(ServerKind::Ser2net), ServerName);
