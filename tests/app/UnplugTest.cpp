// Pulling the cable: the unit's device vanishes (the far side of the
// pseudo-terminal closes) in the middle of each kind of exchange, while
// measuring and while idle. The window must reach the state of that failure
// promptly, keep no core busy, and connect again to a new device at COM3.
#include <QApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include "Toolkit.h"

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>

#include "FakeUnit.h"
#include "SlowClock.h"
#include "WindowState.h"
#include "app/Demo_Main.h"
#include "platform/Clock.h"
#include "platform/vcl/Dialogs.h"

using namespace std::chrono_literals;
using vcl::String;

namespace {

double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

struct Case {
    const char* name;
    const char* pulledOn; // the command during whose reply the cable goes; nullptr: while idle
    bool measuring;
    std::function<void()> action; // what the user does
    const char* status;
    bool portLeftOpen; // a driver remains (its device gone) until the next check
    bool duringCheck = false;
};

void Check() {
    FormMain->CheckBtnClick(nullptr);
}

} // namespace

TEST(Unplug, EveryExchangeEndsInItsFailureStateAndANewDeviceConnects) {
    vcl::Application->Initialize();
    rig::SlowClock clock; // the exchanges' limits hold however busy the machine is
    std::vector<String> boxes;
    vcl::SetMessageBoxHandler([&](const String& text, const String&, unsigned) {
        boxes.push_back(text);
        return vcl::mrOk;
    });
    rig::ScopedPortMap map;

    const Case cases[] = {
        {"check, presence", "?", false, Check, "QM5 ユニット 接続エラー", false, true},
        {"check, identity", "U?", false, Check, "QM5 ユニット 接続エラー", false, true},
        {"check, text", "V?", false, Check, "QM5 ユニット 接続エラー", false, true},
        {"frequency read", "F?", false, [] { FormMain->ButtonReadSettingClick(nullptr); },
         "計測周波数の読出しエラーです ...", true},
        {"frequency write", "F0", false, [] { FormMain->ButtonWriteSettingClick(nullptr); },
         "書込みコマンドエラー(2) ...", true},
        {"start of measuring", "F?", false, [] { FormMain->ButtonStartClick(nullptr); },
         "計測周波数の読出しエラーです ...", true},
        {"zero shift", "ZS", false, [] { FormMain->ButtonShiftONClick(nullptr); }, "ゼロシフト設定指令エラーです",
         true},
        {"peak hold while measuring", "PS", true, [] { FormMain->ButtonPeakHoldONClick(nullptr); },
         "ピークホールド指令エラーです", true},
        {"tick, value", "M", true, [] {}, "QM5 データ取得エラーです", false},
        {"tick, peak maximum", "PP", true, [] { FormMain->PeakHoldActive = true; }, "ピーク最大値取得エラーです",
         false},
        {"tick, peak minimum", "PM", true, [] { FormMain->PeakHoldActive = true; }, "ピーク最小値取得エラーです",
         false},
        {"idle, then a command", nullptr, false, [] { FormMain->ButtonShiftOFFClick(nullptr); },
         "ゼロシフト解除指令エラーです", true},
        {"measuring, between ticks", nullptr, true, [] {}, "QM5 データ取得エラーです", false},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vcl::Application->CreateForm(FormMain);
        FormMain->Show();
        auto unit = std::make_unique<rig::FakeUnit>();
        unit->BehaveAsQm5();
        map.Link(3, unit->Path());
        if (!c.duringCheck) {
            Check();
            ASSERT_TRUE(FormMain->UnitConnected);
            if (c.measuring)
                FormMain->ButtonStartClick(nullptr);
        }
        if (c.pulledOn)
            unit->OnNext(c.pulledOn, rig::HangUp(5));
        else
            unit->HangUpNow();

        std::uint32_t start = platform::GetTickCount();
        c.action();
        ASSERT_TRUE(WaitUntil([&] { return !FormMain->UnitConnected; })) << "never noticed the cable was pulled";
        ASSERT_TRUE(WaitUntil([&] { return String(FormMain->EditStatus->Text) == c.status; }))
            << FormMain->EditStatus->Text.Get();
        // Within one timeout of the exchange (plus a tick period while
        // measuring), on the program's clock.
        EXPECT_LT(platform::TicksSince(start), 1500u);
        EXPECT_FALSE(FormMain->Timer1->Enabled);
        EXPECT_EQ(FormMain->CommPort != nullptr, c.portLeftOpen);
        EXPECT_TRUE(FormMain->ComboCOM->Enabled) << "Idle: the port can be chosen again";
        EXPECT_TRUE(FormMain->CheckBtn->Enabled);

        // Afterwards nothing keeps a core busy, even with a driver on the dead device.
        double cpuBefore = ThreadCpuMs();
        auto idle = std::chrono::steady_clock::now() + 300ms;
        QTimer wake;
        wake.start(50);
        while (std::chrono::steady_clock::now() < idle)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        EXPECT_LT(ThreadCpuMs() - cpuBefore, 100.0) << "a core stays busy after the unplug";

        // Plug in a new unit as COM3.
        unit = std::make_unique<rig::FakeUnit>();
        unit->BehaveAsQm5();
        map.Link(3, unit->Path());
        Check();
        EXPECT_TRUE(FormMain->UnitConnected) << FormMain->EditStatus->Text.Get();
        FormMain->QuitBtnClick(nullptr);
        vcl::Application->DestroyForms();
    }
}
