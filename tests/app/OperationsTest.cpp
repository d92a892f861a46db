// The unit operations end to end: the window's handlers, the driver and a
// scripted unit on a real pseudo-terminal linked as COM3.
#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>

#include <gtest/gtest.h>

#include "Toolkit.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sys/file.h>
#include <unistd.h>

#include "FakeUnit.h"
#include "SlowClock.h"
#include "WindowFixture.h"
#include "WindowState.h"
#include "app/Demo_Main.h"
#include "unit/ReplyText.h"
#include "ports/PortMap.h"
#include "platform/vcl/Dialogs.h"
#include "platform/vcl/QtHandles.h"

using namespace std::chrono_literals;
using rig::FakeUnit;
using rig::Reply;
using rig::Silent;
using vcl::String;

namespace {

// The tests click the window's own buttons and judge the outcome from the status text, the name
// ControlSet() returns, the driver object and the commands the unit logged. The base fixture
// supplies the window and collects message boxes in `boxes`; this class adds the unit, its COM3
// link and a way to click a button in the middle of an exchange.
class Operations : public rig::WindowFixture<> {
protected:
    // The full QM5 script is set here as a baseline. A test then replaces single replies with On
    // or OnNext, and loops call BehaveAsQm5 again to undo the previous round's replacement.
    void SetUp() override {
        OpenWindow();
        unit.BehaveAsQm5();
        map.Link(3, unit.Path());
    }
    void TearDown() override {
        // Must come before the window closes: it takes the callback off the unit and drops a click
        // still queued for a button of this form. The result does not matter here; it is false
        // when no click was scripted.
        ClickRan();
        CloseWindow();
    }

    // A click as the user makes it: nothing happens on a disabled control.
    static void Click(vcl::TControl* control) { static_cast<QAbstractButton*>(vcl::qt::WidgetOf(control))->click(); }
    // Clicks `control` once, from inside the wait for the reply to the next
    // `command`; then the unit sends `answer`, if any (script the command
    // Silent() for that): so the click runs inside the wait, whenever the
    // machine gets round to it. The click is queued on the control's own
    // widget: one that has not run when its form goes is dropped with it and
    // can never reach the next round's form.
    void ClickWhenUnitGets(const std::string& command, vcl::TControl* control, std::string answer = {}) {
        QPointer<QWidget> target = vcl::qt::WidgetOf(control);
        // Shared by the fixture, the unit's callback and the queued call, so the flags stay valid
        // for whichever of them lasts longest. ClickRan resets only the fixture's share.
        auto click = std::make_shared<QueuedClick>();
        queuedClick = click;
        // A QPointer turns null when its widget is destroyed, which lets ClickRan tell whether
        // there is still a queue to clean.
        queuedTarget = target;
        FakeUnit* far = &unit;
        // The unit hands over the command without its closing carriage return, so "V?" matches
        // although "V?\r" went over the line.
        unit.OnCommand([command, target, click, far, answer](const std::string& got) {
            // The command can come again while the callback is installed: "M" arrives with the
            // ticks, and a nested start sends a second "F?". Without this check a further click
            // would be queued for those.
            if (got == command && !click->Posted) {
                click->Posted = true;
                // The callback runs on the unit's thread, where widgets must not be touched. The
                // queued call is instead picked up by the window's thread when it handles events,
                // which it does while waiting for the reply.
                QMetaObject::invokeMethod(
                    target.data(),
                    [target, click, far, answer] {
                        // Records that the queued call ran, not that the button took the click:
                        // click() on a disabled button does nothing and Ran is still true. Tests
                        // therefore also check an effect of the click.
                        click->Ran = true;
                        static_cast<QAbstractButton*>(target.data())->click();
                        // Sent after click() has returned, so the nested handler is finished
                        // before the outer exchange gets its reply. With an empty answer the outer
                        // exchange has to end by timeout or by being broken off.
                        if (!answer.empty())
                            far->Send(answer);
                    },
                    Qt::QueuedConnection);
            }
        });
    }
    // Ends ClickWhenUnitGets; true when its click ran. A click still queued
    // is dropped, so nothing of this round fires in the next.
    bool ClickRan() {
        // The callback goes first. If the queue were emptied before that, a command arriving in
        // between could post another click.
        unit.OnCommand(nullptr);
        // Calls queued through invokeMethod wait as MetaCall events. This drops the ones pending
        // for the button, and is skipped if the button went with its form.
        if (queuedTarget)
            QCoreApplication::removePostedEvents(queuedTarget.data(), QEvent::MetaCall);
        // Read before the reset below. A second call, such as the one in TearDown, finds no record
        // and returns false.
        bool ran = queuedClick && queuedClick->Ran;
        queuedClick.reset();
        return ran;
    }
    static String Text(vcl::TEdit* edit) {
        return vcl::qt::FromQ(static_cast<QLineEdit*>(vcl::qt::WidgetOf(edit))->text());
    }

    // False both without a driver object and with one whose port is closed. Tests that must tell a
    // deleted driver from a closed one compare CommPort with nullptr themselves.
    bool PortOpen() const { return FormMain->CommPort && FormMain->CommPort->Connected(); }

    // Clears the log at the end, so later counts and Raw() leave out the check's own "?", "U?" and
    // "V?". A failed ASSERT here ends only this helper, not the test that called it.
    void Connect() {
        Click(FormMain->CheckBtn);
        ASSERT_EQ(ControlSet(), "Connected") << FormMain->EditStatus->Text.Get();
        unit.ClearLog();
    }
    // Unlike Connect it keeps the log: the start's own "F?" stays in it as the entry before the
    // first tick's commands.
    void StartMeasuring() {
        Click(FormMain->ButtonStart);
        ASSERT_EQ(ControlSet(), "Measuring") << FormMain->EditStatus->Text.Get();
    }

    // Posted without Ran means the click was queued but dropped, or has not had its turn yet.
    struct QueuedClick {
        bool Posted = false; // on the unit's thread, under its lock
        bool Ran = false;    // on the window's thread
    };

    rig::SlowClock clock; // the program's limits hold however busy the machine is
    rig::ScopedPortMap map;
    FakeUnit unit;
    std::shared_ptr<QueuedClick> queuedClick;
    QPointer<QWidget> queuedTarget;
};

} // namespace

// --- connection check ---------------------------------------------------

TEST_F(Operations, CheckConfirmsTheUnitAndShowsItsText) {
    unit.On("V?", Reply("2.5b\r"));
    Click(FormMain->CheckBtn);
    EXPECT_EQ(FormMain->EditStatus->Text.Get(), "QM5 ユニット接続確認できました : 2.5b");
    EXPECT_EQ(FormMain->EditCom->Text.Get(), "COM3 /115.2k baud");
    EXPECT_EQ(ControlSet(), "Connected");
    EXPECT_TRUE(FormMain->UnitConnected);
    EXPECT_TRUE(PortOpen());
    EXPECT_FALSE(FormMain->Timer1->Enabled);
    EXPECT_TRUE(boxes.empty());
    // Pins the order of the three exchanges and shows that a check sends nothing else, in
    // particular no frequency read.
    EXPECT_EQ(unit.Raw(), "?\rU?\rV?\r");
}

TEST_F(Operations, CheckUsesTheChosenPortAndRate) {
    map.Link(17, unit.Path());
    // The list counts from zero, so index 16 is COM17, just as index 6 is COM7 in the next test.
    FormMain->ComboCOM->ItemIndex = 16;
    FormMain->CheckBox1->Checked = true;
    Click(FormMain->CheckBtn);
    EXPECT_EQ(FormMain->EditCom->Text.Get(), "COM17 /38.4k baud");
    EXPECT_EQ(FormMain->CommPort->PortName(), "\\\\.\\COM17");
    EXPECT_EQ(FormMain->CommPort->BaudRateValue(), 38400u);
    EXPECT_EQ(ControlSet(), "Connected");
}

// A link that an ended simulator left behind (its mark no longer locked) is
// removed when the connection check looks at the port map, before it opens
// the name: the check does not reach the terminal the link led to.
TEST_F(Operations, CheckLooksAtThePortMapBeforeItOpens) {
    map.Link(7, unit.Path());
    const std::string entry = platform::PortMapEntry(7);
    const std::string mark = platform::PortMapDirectory() + "/.com7.held";
    // Imitates the leftover: the mark names the terminal, but nobody holds a lock on it. The
    // temporary stream is closed at the end of this statement, so the text is on file before the
    // check runs.
    std::ofstream(mark) << unit.Path() << "\n";
    FormMain->ComboCOM->ItemIndex = 6;
    Click(FormMain->CheckBtn);
    // is_symlink looks at the link itself. The terminal behind it still exists, so the test shows
    // that the entry was removed and not merely left dangling.
    EXPECT_FALSE(std::filesystem::is_symlink(entry));
    EXPECT_EQ(unit.Raw(), "") << "nothing reached the unit";
    EXPECT_FALSE(FormMain->UnitConnected);
}

// The rows follow the order of the check, and each spoils one reply while the script answers the
// rest properly. Letter case counts, and so does the length of the text: three-character "1.0" is
// refused, while four-character "2.5b" passes in the first test.
TEST_F(Operations, CheckRefusesUnitsThatDoNotConfirm) {
    struct Case {
        const char* name;
        const char* command;
        rig::Script reply;
    } cases[] = {
        {"no OK", "?", Silent()},
        {"ok in lower case", "?", Reply("ok\r")},
        {"identity in lower case", "U?", Reply("qm5\r")},
        {"another identity", "U?", Reply("XYZ\r")},
        {"no text", "V?", Silent()},
        {"short text", "V?", Reply("1.0\r")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        unit.BehaveAsQm5();
        unit.On(c.command, c.reply);
        // Boxes add up over the rounds; emptied here so that the comparison below proves exactly
        // one box for this round.
        boxes.clear();
        Click(FormMain->CheckBtn);
        EXPECT_EQ(FormMain->EditStatus->Text.Get(), "QM5 ユニット 接続エラー");
        EXPECT_EQ(boxes, std::vector<String>{"QM5 ユニットが確認できません"});
        EXPECT_EQ(ControlSet(), "Idle");
        EXPECT_FALSE(FormMain->UnitConnected);
        EXPECT_EQ(FormMain->CommPort, nullptr) << "closed and deleted";
        EXPECT_EQ(FormMain->EditCom->Text.Get(), "COM3 /115.2k baud") << "the failed attempt's port stays shown";
    }
}

// The status says what it always said; its tooltip says why, in the words
// qm5ctl prints, until the next check.
TEST_F(Operations, CheckOnAPortThatCannotBeOpened) {
    const std::string label = "COM3 (" + platform::PortMapEntry(3) + "): ";
    // Held as another program holds it.
    const int holder = ::open(unit.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // A flock belongs to the open file description, so it conflicts with the driver's separate
    // open even though both happen in this process.
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    const struct {
        const char* device;
        std::string reason;
    } cases[] = {
        {"/nonexistent/qm5-device", "no device answers there (adapter unplugged, or no such port on this machine)"},
        {"/dev/null", "not a serial device"},
        {unit.Path().c_str(), "held by another program (a running QM5 Demo, qm5ctl or serial terminal?)"},
    };
    // The holder keeps its lock through all rows but matters only to the last. That row must stay
    // last, because it leaves COM3 linked to the unit for the check after the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        map.Link(3, c.device);
        Click(FormMain->CheckBtn);
        EXPECT_EQ(FormMain->EditStatus->Text.Get(), "COMポートが開けません ...");
        EXPECT_EQ(FormMain->EditStatus->Hint.Get(), "cannot open " + label + c.reason);
        EXPECT_TRUE(boxes.empty());
        EXPECT_EQ(ControlSet(), "Idle");
        EXPECT_EQ(FormMain->CommPort, nullptr);
        EXPECT_EQ(FormMain->EditCom->Text.Get(), "---") << "set only once a port is open";
    }
    ::close(holder);
    // Closing the holder released its lock, and COM3 leads to the unit again, so the same button
    // now connects.
    Click(FormMain->CheckBtn);
    EXPECT_EQ(ControlSet(), "Connected");
    EXPECT_EQ(FormMain->EditStatus->Hint.Get(), "") << "the reason went with the next check";
}

TEST_F(Operations, QuitDuringEachExchangeOfTheCheckEndsItAtOnce) {
    for (const char* command : {"?", "U?", "V?"}) {
        SCOPED_TRACE(command);
        // Quit closed the window in the previous round, so a fresh form is made for each command.
        // The unit and the port map carry over.
        vcl::Application->DestroyForms();
        vcl::Application->CreateForm(FormMain);
        FormMain->Show();
        boxes.clear();
        unit.BehaveAsQm5();
        // With no reply to this command the check is still waiting when the quit click arrives; a
        // reply could end the wait first.
        unit.On(command, Silent());
        ClickWhenUnitGets(command, FormMain->QuitBtn);
        Click(FormMain->CheckBtn);
        EXPECT_TRUE(ClickRan()) << "quit was clicked while the check waited";
        // Breaking off the check takes the same path as a unit that does not confirm: same status,
        // same box, driver deleted.
        EXPECT_EQ(FormMain->EditStatus->Text.Get(), "QM5 ユニット 接続エラー");
        EXPECT_EQ(boxes, std::vector<String>{"QM5 ユニットが確認できません"});
        EXPECT_EQ(ControlSet(), "Idle");
        EXPECT_EQ(FormMain->CommPort, nullptr);
        EXPECT_FALSE(vcl::qt::WidgetOf(FormMain)->isVisible()) << "the window closed";
    }
}

TEST_F(Operations, NewCheckFirstClosesTheDriverLeftOpen) {
    Connect();
    unit.OnNext("F?", Silent());
    Click(FormMain->ButtonReadSetting);
    ASSERT_EQ(ControlSet(), "Idle");
    ASSERT_TRUE(PortOpen()) << "a failed frequency read leaves the port open";
    // The old driver still holds the terminal at this point. Opening it a second time would be
    // refused as held, so connecting proves that the old one was closed first.
    Click(FormMain->CheckBtn);
    EXPECT_EQ(ControlSet(), "Connected") << "the port was released before the new driver opened it";
    EXPECT_TRUE(FormMain->UnitConnected);
}

// --- measurement frequency ------------------------------------------------

TEST_F(Operations, FrequencyReadSelectsTheCodesPosition) {
    // Only the second character is judged: "xA" gives 10 in spite of its first letter. The digits
    // stand for positions 0 to 9 and "A" for 10; "B", a lower-case "a" and a missing code are
    // refused.
    struct Case {
        const char* reply;
        int position; // -1: refused
    } cases[] = {{"F5\r", 5}, {"xA\r", 10}, {"F0\r", 0}, {"F9\r", 9}, {"FB\r", -1}, {"Fa\r", -1}, {"F\r", -1}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.reply);
        Click(FormMain->CheckBtn);
        // A good row leaves the window Connected and a refused one leaves it Idle; this makes sure
        // that the read starts from Connected either way.
        if (ControlSet() != "Connected")
            Connect();
        // No row selects position 3, so a changed selection and an untouched one cannot be
        // confused.
        FormMain->ComboSPS->ItemIndex = 3;
        unit.On("F?", Reply(c.reply));
        Click(FormMain->ButtonReadSetting);
        if (c.position >= 0) {
            EXPECT_EQ(FormMain->ComboSPS->ItemIndex, c.position);
            EXPECT_EQ(FormMain->EditStatus->Text.Get(), "計測周波数読出し完了 ...");
            EXPECT_EQ(ControlSet(), "Connected");
        } else {
            EXPECT_EQ(FormMain->ComboSPS->ItemIndex, 3) << "unchanged";
            EXPECT_EQ(FormMain->EditStatus->Text.Get(), "計測周波数の読出しエラーです ...");
            EXPECT_EQ(ControlSet(), "Idle");
            EXPECT_FALSE(FormMain->UnitConnected);
            EXPECT_TRUE(PortOpen());
        }
    }
}

TEST_F(Operations, FrequencyWriteSendsTheCode) {
    Connect();
    // The code is one character, the inverse of the read: position 9 goes out as "F9" and position
    // 10 as "FA", not "F10".
    const std::pair<int, const char*> writes[] = {{9, "F9\r"}, {10, "FA\r"}, {0, "F0\r"}};
    for (auto [position, line] : writes) {
        unit.ClearLog();
        FormMain->ComboSPS->ItemIndex = position;
        Click(FormMain->ButtonWriteSetting);
        EXPECT_EQ(unit.Raw(), line);
        EXPECT_EQ(FormMain->EditStatus->Text.Get(), "計測周波数変更完了 ...");
        EXPECT_EQ(ControlSet(), "Connected");
    }
    // Nothing selected (a typed text that is no item): report only.
    unit.ClearLog();
    FormMain->ComboSPS->Text = "7Hz";
    ASSERT_EQ(FormMain->ComboSPS->ItemIndex, -1);
    Click(FormMain->ButtonWriteSetting);
    EXPECT_EQ(FormMain->EditStatus->Text.Get(), "計測周波数の選択エラーです ...");
    EXPECT_EQ(ControlSet(), "Connected");
    EXPECT_EQ(unit.Raw(), "");

    FormMain->ComboSPS->ItemIndex = 2;
    // Set by hand so that the refused write has something to clear. A refusal gives up the
    // connection state and peak hold but leaves the port open.
    FormMain->PeakHoldActive = true;
    unit.On("F2", Reply("NG\r"));
    Click(FormMain->ButtonWriteSetting);
    EXPECT_EQ(FormMain->EditStatus->Text.Get(), "書込みコマンドエラー(2) ...");
    EXPECT_EQ(ControlSet(), "Idle");
    EXPECT_FALSE(FormMain->UnitConnected);
    EXPECT_FALSE(FormMain->PeakHoldActive);
    EXPECT_TRUE(PortOpen());
}

// --- measuring --------------------------------------------------------------

TEST_F(Operations, MeasuringShowsReadingsAndStopKeepsThem) {
    Connect();
    unit.On("F?", Reply("F8\r"));
    StartMeasuring();
    EXPECT_EQ(FormMain->EditStatus->Text.Get(), "計測開始...");
    EXPECT_EQ(FormMain->ButtonStart->Caption.Get(), "計測停止");
    EXPECT_EQ(FormMain->ComboSPS->ItemIndex, 8);
    EXPECT_TRUE(FormMain->Timer1->Enabled);
    ASSERT_TRUE(WaitUntil([&] { return unit.Count("M") >= 2; }));
    // The unit counts an "M" when the command reaches it, before the window has shown the reply,
    // so the field needs a wait of its own.
    ASSERT_TRUE(WaitUntil([&] { return FormMain->EditMain->Text.Get() == "+0.1234"; }));
    EXPECT_EQ(unit.Count("PP"), 0u) << "no peaks without peak hold";

    // Set directly before the stop, with no tick in between, so the check further down shows that
    // stopping clears it.
    FormMain->PeakHoldActive = true;
    Click(FormMain->ButtonStart);
    EXPECT_EQ(FormMain->EditStatus->Text.Get(), "計測停止...");
    EXPECT_EQ(FormMain->ButtonStart->Caption.Get(), "計測開始");
    EXPECT_EQ(ControlSet(), "Connected");
    EXPECT_FALSE(FormMain->Timer1->Enabled);
    EXPECT_FALSE(FormMain->PeakHoldActive);
    EXPECT_EQ(FormMain->EditMain->Text.Get(), "+0.1234");
    EXPECT_EQ(unit.Count("PH"), 0u) << "stopping does not stop the unit's peak hold";
}

// A tick reads "M", then "PP", then "PM", and stops at the first failure. The failed read's field
// becomes "---", earlier fields hold new values and later ones stay untouched. With "PM" silent,
// for example, the value is +0.1234, the maximum +0.2000 and the minimum "---".
TEST_F(Operations, AUnitThatStopsAnsweringEndsTheMeasurement) {
    struct Case {
        const char* silentOn;
        const char* status;
        const char* max; // what the peak fields show afterwards
        const char* min;
    } cases[] = {
        {"M", "QM5 データ取得エラーです", "old", "old"},
        {"PP", "ピーク最大値取得エラーです", "---", "old"},
        {"PM", "ピーク最小値取得エラーです", "+0.2000", "---"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.silentOn);
        unit.BehaveAsQm5();
        Click(FormMain->CheckBtn);
        // Without peak hold a tick reads only "M", and the "PP" and "PM" rows would never fail.
        FormMain->PeakHoldActive = true;
        FormMain->EditMain->Text = "old";
        FormMain->EditMax->Text = "old";
        FormMain->EditMin->Text = "old";
        unit.On(c.silentOn, Silent());
        StartMeasuring();
        ASSERT_TRUE(WaitUntil([&] { return ControlSet() == "Idle"; }));
        EXPECT_EQ(FormMain->EditStatus->Text.Get(), c.status);
        EXPECT_EQ(FormMain->EditMain->Text.Get(), String(c.silentOn) == "M" ? "---" : "+0.1234");
        EXPECT_EQ(FormMain->EditMax->Text.Get(), c.max);
        EXPECT_EQ(FormMain->EditMin->Text.Get(), c.min);
        EXPECT_FALSE(FormMain->Timer1->Enabled);
        EXPECT_FALSE(FormMain->UnitConnected);
        EXPECT_TRUE(FormMain->PeakHoldActive) << "a dropped connection keeps peak hold";
        EXPECT_EQ(FormMain->CommPort, nullptr) << "the port is closed and the driver deleted";
        EXPECT_EQ(FormMain->ButtonStart->Caption.Get(), "計測停止");
    }
    // A new check resets the caption; the next start reads the peaks at once.
    unit.BehaveAsQm5();
    // PeakHoldActive is still true from the last row, since a dropped connection keeps it. That is
    // why the next start reads the peaks without the peak hold button being clicked.
    Click(FormMain->CheckBtn);
    EXPECT_EQ(FormMain->ButtonStart->Caption.Get(), "計測開始");
    unit.ClearLog();
    StartMeasuring();
    ASSERT_TRUE(WaitUntil([&] { return unit.Count("PM") > 0; }));
    auto log = unit.Log();
    // Entry 0 is the frequency read made by the start; entries 1 to 3 are the first tick.
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[1].Command, "M");
    EXPECT_EQ(log[2].Command, "PP");
    EXPECT_EQ(log[3].Command, "PM");
}

// Differs from a tick that gets no answer: there the port is closed and the driver deleted while
// peak hold survives, here the port stays open and peak hold is cleared.
TEST_F(Operations, AStartWhoseFrequencyReadFailsLeavesThePortOpen) {
    Connect();
    FormMain->PeakHoldActive = true;
    unit.On("F?", Silent());
    Click(FormMain->ButtonStart);
    EXPECT_EQ(FormMain->EditStatus->Text.Get(), "計測周波数の読出しエラーです ...");
    EXPECT_EQ(ControlSet(), "Idle");
    EXPECT_FALSE(FormMain->UnitConnected);
    EXPECT_FALSE(FormMain->PeakHoldActive);
    EXPECT_FALSE(FormMain->Timer1->Enabled);
    EXPECT_TRUE(PortOpen());
}

TEST_F(Operations, RepliesShowByteForByteAndStayInTheirField) {
    Connect();
    // Five bytes plus CR and LF make seven, and the field must show seven characters. The extra
    // carriage return added in the reply is not shown.
    const std::string garbage = std::string("A\x82\xa0\x01\xff", 5) + "\r\n";
    unit.On("M", Reply(garbage + "\r"));
    StartMeasuring();
    // Taken before the first tick can run, to show later that the odd bytes did not spill into the
    // status field.
    String status = FormMain->EditStatus->Text;
    ASSERT_TRUE(WaitUntil([&] { return unit.Count("M") >= 2; }));
    ASSERT_TRUE(WaitUntil([&] { return FormMain->EditMain->Text.Get() != "---"; }));
    QString shown = static_cast<QLineEdit*>(vcl::qt::WidgetOf(FormMain->EditMain))->text();
    EXPECT_EQ(shown.size(), 7) << "one character a byte";
    EXPECT_EQ(vcl::qt::FromQ(shown), ReplyText(garbage.c_str()));
    EXPECT_EQ(FormMain->EditStatus->Text.Get(), status);
    EXPECT_EQ(ControlSet(), "Measuring");
}

// --- zero shift and peak hold -----------------------------------------------

TEST_F(Operations, UnitCommandsReportAndKeepTheState) {
    struct Case {
        // A pointer to member, so the button is looked up in the current FormMain at the moment of
        // the click.
        vcl::TButton* TFormMain::*button;
        const char* command;
        const char* done;
        const char* error;
    } cases[] = {
        {&TFormMain::ButtonShiftON, "ZS", "ゼロシフト設定", "ゼロシフト設定指令エラーです"},
        {&TFormMain::ButtonShiftOFF, "ZR", "ゼロシフト解除", "ゼロシフト解除指令エラーです"},
        {&TFormMain::ButtonPeakHoldReset, "PR", "ピークホールドリセット", "ピークホールド指令エラーです"},
        {&TFormMain::ButtonPeakHoldON, "PS", "ピークホールド開始", "ピークホールド指令エラーです"},
        {&TFormMain::ButtonPeakHoldOFF, "PH", "ピークホールド停止", "ピークホールド指令エラーです"},
    };
    // Each round gives the command twice: first accepted, then refused. The refusal ends in Idle,
    // from where the next round's check connects again.
    for (auto& c : cases) {
        SCOPED_TRACE(c.command);
        unit.BehaveAsQm5();
        Click(FormMain->CheckBtn);
        ASSERT_EQ(ControlSet(), "Connected");
        // A mark to show which command empties the peak fields: only "PR" turns it into "---".
        FormMain->EditMax->Text = "1";
        Click(FormMain->*c.button);
        EXPECT_EQ(FormMain->EditStatus->Text.Get(), c.done);
        EXPECT_EQ(ControlSet(), "Connected");
        EXPECT_FALSE(FormMain->Timer1->Enabled) << "a command given while connected leaves the timer off";
        // Wrapped in String because comparing two char pointers would compare addresses, not text.
        if (String(c.command) == "PS") {
            EXPECT_TRUE(FormMain->PeakHoldActive);
        } else if (String(c.command) == "PH") {
            EXPECT_FALSE(FormMain->PeakHoldActive);
        }
        EXPECT_EQ(FormMain->EditMax->Text.Get(), String(c.command) == "PR" ? "---" : "1");

        // Set again for every row, because "PH" has just cleared it and the refusal must be seen
        // to clear it.
        FormMain->PeakHoldActive = true;
        unit.On(c.command, Reply("NO\r"));
        Click(FormMain->*c.button);
        EXPECT_EQ(FormMain->EditStatus->Text.Get(), c.error);
        EXPECT_EQ(ControlSet(), "Idle");
        EXPECT_FALSE(FormMain->UnitConnected);
        EXPECT_FALSE(FormMain->PeakHoldActive);
        EXPECT_FALSE(FormMain->Timer1->Enabled);
        EXPECT_TRUE(PortOpen());
    }
}

TEST_F(Operations, ACommandWhileMeasuringResumesTheTicks) {
    Connect();
    Click(FormMain->ButtonPeakHoldON);
    ASSERT_TRUE(FormMain->PeakHoldActive);
    StartMeasuring();
    ASSERT_TRUE(WaitUntil([&] { return unit.Count("PM") > 0; }));
    // The minimum is the last thing a tick reads, so once it shows, that tick has all its replies.
    ASSERT_TRUE(WaitUntil([&] { return FormMain->EditMin->Text.Get() == "-0.1000"; }));
    Click(FormMain->ButtonPeakHoldReset);
    // Checked straight after the click, before the event loop runs a new tick that would fill the
    // peaks again.
    EXPECT_EQ(FormMain->EditMax->Text.Get(), "---");
    EXPECT_EQ(FormMain->EditMin->Text.Get(), "---");
    EXPECT_TRUE(FormMain->Timer1->Enabled);
    EXPECT_EQ(ControlSet(), "Measuring");
    std::size_t ticks = unit.Count("M");
    ASSERT_TRUE(WaitUntil([&] { return unit.Count("M") >= ticks + 2; })) << "the ticks go on";

    Click(FormMain->ButtonPeakHoldOFF);
    std::size_t peaks = unit.Count("PP");
    ticks = unit.Count("M");
    // One more "M" would prove too little, because "PP" follows "M" within a tick. When the second
    // "M" arrives, the tick before it is over and would have sent its "PP".
    ASSERT_TRUE(WaitUntil([&] { return unit.Count("M") >= ticks + 2; }));
    EXPECT_EQ(unit.Count("PP"), peaks) << "after peak hold stopped only the value is read";
    EXPECT_EQ(FormMain->EditMax->Text.Get(), "+0.2000") << "the last peaks stay shown";
}

TEST_F(Operations, ZeroShiftClickedWhileATickWaitsForItsReply) {
    Connect();
    StartMeasuring();
    unit.On("M", Silent());
    // No answer is given, so after the nested zero shift has finished the tick's own read still
    // fails.
    ClickWhenUnitGets("M", FormMain->ButtonShiftON);
    ASSERT_TRUE(WaitUntil([&] { return ControlSet() == "Idle"; }));
    EXPECT_TRUE(ClickRan());
    EXPECT_EQ(unit.Count("ZS"), 1u) << "the click ran inside the tick's wait";
    // The nested command succeeded and restarted the timer; the tick's read
    // then failed and closed the connection all the same.
    EXPECT_EQ(FormMain->EditStatus->Text.Get(), "QM5 データ取得エラーです");
    EXPECT_FALSE(FormMain->Timer1->Enabled);
    EXPECT_EQ(FormMain->CommPort, nullptr);
}

TEST_F(Operations, QuitWhileATickWaitsEndsTheReadAtOnce) {
    Connect();
    StartMeasuring();
    unit.On("M", Silent());
    ClickWhenUnitGets("M", FormMain->QuitBtn);
    // Waits for the window to close rather than for Idle, since the quit click lands inside a tick
    // and not inside a handler called by this test.
    ASSERT_TRUE(WaitUntil([&] { return !vcl::qt::WidgetOf(FormMain)->isVisible(); }));
    EXPECT_TRUE(ClickRan());
    EXPECT_EQ(FormMain->EditStatus->Text.Get(), "QM5 データ取得エラーです");
    EXPECT_EQ(FormMain->CommPort, nullptr);
    EXPECT_FALSE(FormMain->Timer1->Enabled);
}

// --- clicks handled while an exchange waits -----------------------------------

TEST_F(Operations, StopClickedWhileAPeakHoldCommandWaitsStaysStopped) {
    Connect();
    StartMeasuring();
    // The script stays silent so that the reply can come only from the queued call, after the
    // nested stop. The order is fixed: "PS" is sent, the stop runs inside the wait, "OK" arrives,
    // and the outer handler finishes.
    unit.On("PS", Silent());
    ClickWhenUnitGets("PS", FormMain->ButtonStart, "OK\r");
    Click(FormMain->ButtonPeakHoldON);
    EXPECT_TRUE(ClickRan());
    // The outer command finishes last, so its text replaces the one the stop had written.
    EXPECT_EQ(FormMain->EditStatus->Text.Get(), "ピークホールド開始");
    EXPECT_EQ(FormMain->ButtonStart->Caption.Get(), "計測開始");
    EXPECT_EQ(ControlSet(), "Connected");
    EXPECT_FALSE(FormMain->Timer1->Enabled) << "the command must not restart the stopped measurement";
}

TEST_F(Operations, StartClickedWhileACommandWaitsKeepsMeasuring) {
    Connect();
    // The measuring ticks are not the subject: none may run inside the
    // command's wait once the nested start has set the timer going.
    FormMain->Timer1->OnTimer = nullptr;
    unit.On("ZS", Silent());
    // The nested start makes its own frequency exchange while "ZS" is still open; the "OK" for
    // "ZS" is sent only when that start is done.
    ClickWhenUnitGets("ZS", FormMain->ButtonStart, "OK\r");
    Click(FormMain->ButtonShiftON);
    EXPECT_TRUE(ClickRan());
    EXPECT_EQ(ControlSet(), "Measuring");
    EXPECT_TRUE(FormMain->Timer1->Enabled) << "the command must not stop the started measurement";
}

TEST_F(Operations, AStartInsideAFailingStartLeavesNoTimerRunning) {
    Connect();
    // Leaves the outer start's read unanswered; the nested start sends its own "F?" while that one
    // is waiting.
    unit.OnNext("F?", Silent());
    ClickWhenUnitGets("F?", FormMain->ButtonStart);
    Click(FormMain->ButtonStart);
    EXPECT_TRUE(ClickRan());
    // Connecting sends no "F?" and clears the log, so both counted here come from the two starts.
    EXPECT_EQ(unit.Count("F?"), 2u) << "the second start ran inside the first";
    EXPECT_EQ(FormMain->EditStatus->Text.Get(), "計測周波数の読出しエラーです ...");
    EXPECT_EQ(ControlSet(), "Idle");
    // The outer start fails after the nested one has returned, so its clean-up has the last word
    // and must turn the timer off whatever the nested start did.
    EXPECT_FALSE(FormMain->Timer1->Enabled);
}
