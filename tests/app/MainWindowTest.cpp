// The main window: its design, the state after start-up, the control-enable
// sets, and how quitting and closing deal with the serial driver.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <gtest/gtest.h>

#include "Toolkit.h"

#include <map>
#include <vector>

#include "FakeUnit.h"
#include "WindowFixture.h"
#include "app/Demo_Main.h"
#include "platform/vcl/Dialogs.h"
#include "platform/vcl/QtHandles.h"

namespace {

using vcl::String;

// Every control of the window, in design order.
const char* const kControls[] = {"QuitBtn",
                                 "CheckBtn",
                                 "ComboCOM",
                                 "EditStatus",
                                 "CheckBox1",
                                 "EditCom",
                                 "ButtonStart",
                                 "EditMain",
                                 "GroupBox1",
                                 "ButtonShiftON",
                                 "ButtonShiftOFF",
                                 "GroupBox2",
                                 "ButtonReadSetting",
                                 "ButtonWriteSetting",
                                 "ComboSPS",
                                 "GroupBox3",
                                 "ButtonPeakHoldON",
                                 "ButtonPeakHoldOFF",
                                 "ButtonPeakHoldReset",
                                 "GroupBox4",
                                 "Label1",
                                 "Label2",
                                 "EditMax",
                                 "EditMin"};

// The window as the program creates it (constructor and FormCreate), with a
// message box that only records.
class MainWindow : public rig::WindowFixture<> {
protected:
    void SetUp() override { OpenWindow(false); }
    void TearDown() override { CloseWindow(); }

    // Looked up through FormMain on each call instead of being stored, so it may be used only
    // while the form exists; the tests that call DestroyForms do not come back to it afterwards.
    QWidget* Window() const { return vcl::qt::WidgetOf(FormMain); }
    // Searches by object name and type through the whole tree below the window, so controls inside
    // a group box are found too, but not the window itself. A miss is recorded and null is
    // returned; EXPECT is used because ASSERT cannot leave a function that returns a value. A
    // caller that must not go on with null needs its own ASSERT.
    template <class W = QWidget> W* Find(const char* name) const {
        W* w = Window()->findChild<W*>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }

    // A driver with its port open on a fake unit. `watch` owns it until
    // someone deletes it, so the test sees when that happens.
    TSerialPortDriver* OpenDriver(const rig::FakeUnit& unit) {
        auto* driver = new TSerialPortDriver(&watch);
        driver->SetPortName(unit.Path());
        EXPECT_TRUE(driver->Connect());
        return driver;
    }
    // The pointer is not looked at, since it may already dangle. The answer comes from the owner's
    // list being empty, which holds only while `watch` owns no more than the one driver. That is
    // why the second drivers in the tests below are made with a null owner.
    bool Deleted(TSerialPortDriver*) const { return watch.Components().empty(); }

    // Runs the message loop as the program does; `action` runs inside it.
    void RunWith(std::function<void()> action) {
        // A zero timer fires once the loop is running, so the action meets the same conditions as
        // a user's click instead of running before Run has started.
        QTimer::singleShot(0, std::move(action));
        // Ends a loop that the action failed to end, so that a broken quit shows as a failure and
        // not as a hung test. It lives on the stack: when Run returns in time, its destruction
        // stops the timer.
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [] {
            ADD_FAILURE() << "the message loop did not end";
            QCoreApplication::exit();
        });
        // Ten seconds, in milliseconds; a passing test ends long before, since its action runs at
        // the first turn of the loop.
        watchdog.start(10000);
        vcl::Application->Run();
    }

    vcl::TComponent watch{nullptr}; // destroyed after TearDown
};

TEST_F(MainWindow, StartsIdleWithItsPromptAndCentred) {
    EXPECT_EQ(Window()->windowTitle(), QString("QM5 Demo"));
    EXPECT_EQ(Find<QLineEdit>("EditStatus")->text(), QString("COM番号を選んで接続確認して下さい"));
    for (const char* name : {"EditCom", "EditMain", "EditMax", "EditMin"})
        EXPECT_EQ(Find<QLineEdit>(name)->text(), QString("---")) << name;
    EXPECT_EQ(Find<QComboBox>("ComboCOM")->currentText(), QString("COM3"));
    // ItemIndex counts from zero, so COM3 is index 2; the widget's text and the form's own
    // property are checked separately because both must agree.
    EXPECT_EQ(FormMain->ComboCOM->ItemIndex, 2);
    EXPECT_EQ(Find<QComboBox>("ComboSPS")->currentText(), QString("5Hz"));
    EXPECT_EQ(FormMain->ComboSPS->ItemIndex, 0);
    EXPECT_FALSE(Find<QCheckBox>("CheckBox1")->isChecked());
    EXPECT_EQ(Find<QPushButton>("ButtonStart")->text(), QString("計測開始"));

    // Of the buttons, combo boxes and the check box only these are enabled;
    // edits, labels and group boxes are enabled too.
    const std::map<String, bool> disabled = {{"ButtonStart", true},        {"ButtonShiftON", true},
                                             {"ButtonShiftOFF", true},     {"ButtonReadSetting", true},
                                             {"ButtonWriteSetting", true}, {"ButtonPeakHoldON", true},
                                             {"ButtonPeakHoldOFF", true},  {"ButtonPeakHoldReset", true}};
    // Only the presence of a name in the map counts, not its value: a listed name gives count 1
    // and must be disabled, any other gives 0 and must be enabled. A control added to kControls
    // without an entry above is therefore expected to be enabled.
    for (const char* name : kControls)
        EXPECT_EQ(Find(name)->isEnabled(), !disabled.count(name)) << name;

    EXPECT_FALSE(FormMain->UnitConnected);
    EXPECT_FALSE(FormMain->PeakHoldActive);
    EXPECT_EQ(FormMain->CommPort, nullptr);
    EXPECT_TRUE(FormMain->PortText.empty());
    EXPECT_TRUE(FormMain->BaudText.empty());
    EXPECT_FALSE(FormMain->Timer1->Enabled);

    // A fixed-size dialog window with only the close box.
    EXPECT_EQ(Window()->size(), QSize(629, 320));
    // Equal minimum and maximum sizes are what keep the user from resizing the window.
    EXPECT_EQ(Window()->minimumSize(), Window()->maximumSize());
    const Qt::WindowFlags flags = Window()->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));

    // Centred on the primary display by the outer size, truncating.
    const QSize display = QGuiApplication::primaryScreen()->geometry().size();
    // The frame includes the title bar and borders where the platform draws them, so it can be
    // larger than the 629 by 320 checked above. The integer division drops the half pixel: a frame
    // 629 wide on a display 800 wide would start at 171 / 2 = 85.
    const QRect frame = Window()->frameGeometry();
    EXPECT_EQ(frame.topLeft(), QPoint((display.width() - frame.width()) / 2, (display.height() - frame.height()) / 2));
    // Keeps the check above from passing emptily: where the frame is as large as the display, the
    // formula itself gives (0, 0), the same place as a window that was not moved.
    EXPECT_NE(frame.topLeft(), QPoint(0, 0));
}

// One control's designed place. `parent` is the object name of the widget it sits in, and `bounds`
// is x, y, width and height relative to that parent, as QWidget::geometry reports it.
struct Placement {
    const char* name;
    const char* parent;
    QRect bounds;
};

TEST_F(MainWindow, ControlsSitWhereDesigned) {
    const Placement table[] = {
        {"QuitBtn", "FormMain", {532, 264, 75, 25}},
        {"CheckBtn", "FormMain", {532, 88, 75, 25}},
        {"ComboCOM", "FormMain", {532, 60, 73, 20}},
        {"EditStatus", "FormMain", {24, 16, 241, 20}},
        {"CheckBox1", "FormMain", {528, 32, 81, 17}},
        {"EditCom", "FormMain", {272, 16, 137, 20}},
        {"ButtonStart", "FormMain", {532, 120, 75, 25}},
        {"EditMain", "FormMain", {59, 56, 161, 41}},
        {"GroupBox1", "FormMain", {24, 120, 209, 65}},
        {"ButtonShiftON", "GroupBox1", {24, 24, 75, 25}},
        {"ButtonShiftOFF", "GroupBox1", {110, 24, 75, 25}},
        {"GroupBox2", "FormMain", {24, 208, 209, 81}},
        {"ButtonReadSetting", "GroupBox2", {120, 16, 75, 25}},
        {"ButtonWriteSetting", "GroupBox2", {120, 48, 75, 25}},
        {"ComboSPS", "GroupBox2", {24, 32, 81, 20}},
        {"GroupBox3", "FormMain", {248, 208, 257, 81}},
        {"ButtonPeakHoldON", "GroupBox3", {16, 32, 67, 25}},
        {"ButtonPeakHoldOFF", "GroupBox3", {94, 32, 67, 25}},
        {"ButtonPeakHoldReset", "GroupBox3", {174, 32, 67, 25}},
        {"GroupBox4", "FormMain", {248, 64, 257, 121}},
        {"Label1", "GroupBox4", {16, 32, 63, 21}},
        {"Label2", "GroupBox4", {16, 80, 63, 21}},
        {"EditMax", "GroupBox4", {96, 24, 153, 32}},
        {"EditMin", "GroupBox4", {96, 72, 153, 32}},
    };
    for (const Placement& p : table) {
        QWidget* w = Find(p.name);
        // Find has already recorded the miss; this stops the test before the null pointer is used
        // in the lines below.
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->parentWidget()->objectName(), QString(p.parent)) << p.name;
        if (QString(p.name) == "CheckBox1") { // widened where the caption needs it, never narrowed
            EXPECT_EQ(w->pos(), p.bounds.topLeft());
            EXPECT_GE(w->width(), p.bounds.width());
            // QRect::right is x + width - 1, and the last column of a window 629 wide is 628. With
            // x at 528 the box may thus grow from its designed 81 pixels to 101, since 528 + 101 -
            // 1 = 628.
            EXPECT_LE(w->geometry().right(), 628) << "inside the window";
        } else {
            EXPECT_EQ(w->geometry(), p.bounds) << p.name;
        }
    }

    // Captions, read-only fields, items.
    const std::pair<const char*, const char*> captions[] = {{"QuitBtn", "終了"},
                                                            {"CheckBtn", "接続確認"},
                                                            {"ButtonStart", "計測開始"},
                                                            {"ButtonShiftON", "シフトON"},
                                                            {"ButtonShiftOFF", "シフト解除"},
                                                            {"ButtonReadSetting", "読出し"},
                                                            {"ButtonWriteSetting", "設定"},
                                                            {"ButtonPeakHoldON", "開始"},
                                                            {"ButtonPeakHoldOFF", "停止"},
                                                            {"ButtonPeakHoldReset", "リセット"},
                                                            {"CheckBox1", "38.4k Baud"}};
    // QAbstractButton is the common base of the push buttons and the check box, so one table
    // serves both.
    for (auto [name, caption] : captions)
        EXPECT_EQ(Find<QAbstractButton>(name)->text(), QString(caption)) << name;
    const std::pair<const char*, const char*> titles[] = {{"GroupBox1", "一時的ゼロシフト"},
                                                          {"GroupBox2", "計測周波数"},
                                                          {"GroupBox3", "ピークホールド"},
                                                          {"GroupBox4", "ピーク値"}};
    for (auto [name, title] : titles)
        EXPECT_EQ(Find<QGroupBox>(name)->title(), QString(title)) << name;
    EXPECT_EQ(Find<QLabel>("Label1")->text(), QString("最大値"));
    EXPECT_EQ(Find<QLabel>("Label2")->text(), QString("最小値"));
    for (const char* name : {"EditStatus", "EditMax", "EditMin"})
        EXPECT_FALSE(Find<QLineEdit>(name)->isReadOnly()) << name;
    for (const char* name : {"EditCom", "EditMain"})
        EXPECT_TRUE(Find<QLineEdit>(name)->isReadOnly()) << name;

    auto* com = Find<QComboBox>("ComboCOM");
    EXPECT_FALSE(com->isEditable());
    // An ASSERT, because the loop below reads items 0 to 19 and would report a failure for each
    // missing one.
    ASSERT_EQ(com->count(), 20);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(com->itemText(i), QString("COM%1").arg(i + 1));
    auto* sps = Find<QComboBox>("ComboSPS");
    EXPECT_TRUE(sps->isEditable());
    QStringList items;
    for (int i = 0; i < sps->count(); ++i)
        items << sps->itemText(i);
    EXPECT_EQ(items, QStringList({"5Hz", "10Hz", "20Hz", "50Hz", "60Hz", "100Hz", "200Hz", "400Hz", "800Hz", "960Hz",
                                  "1200Hz"}));

    // The Tab key goes through the controls in design order; of the buttons
    // only ButtonStart is a stop.
    QStringList stops;
    // The focus chain is a ring through the window and its descendants. The walk starts at the
    // window and ends when it is back there, hence the do loop: a test at the top would end it
    // before the first step.
    QWidget* w = Window();
    do {
        w = w->nextInFocusChain();
        // Focus policies are bit sets, so the mask also accepts a policy such as StrongFocus that
        // includes TabFocus. Widgets without an object name are not controls of the design and are
        // left out.
        if ((w->focusPolicy() & Qt::TabFocus) && !w->objectName().isEmpty())
            stops << w->objectName();
    } while (w != Window());
    // The window is the last widget the walk visits and may accept focus itself; it is no stop
    // between controls.
    stops.removeAll("FormMain");
    EXPECT_EQ(stops, QStringList({"ComboCOM", "EditStatus", "CheckBox1", "EditCom", "ButtonStart", "EditMain",
                                  "ComboSPS", "EditMax", "EditMin"}));
}

TEST_F(MainWindow, FontsAreTheJapaneseFacesAndEveryCaptionFits) {
    struct Expect {
        const char* name;
        const char* family;
        int pixels;
        bool bold;
    };
    const Expect fonts[] = {{"FormMain", "IPAPGothic", 12, false}, {"QuitBtn", "IPAPGothic", 12, false},
                            {"EditMain", "IPAGothic", 37, true},   {"Label1", "IPAPGothic", 21, false},
                            {"Label2", "IPAPGothic", 21, false},   {"EditMax", "IPAPGothic", 24, false},
                            {"EditMin", "IPAPGothic", 24, false},  {"ComboSPS", "IPAPGothic", 12, false}};
    for (const Expect& e : fonts) {
        // Find looks only below the window, so the form's own font has to be taken from the window
        // directly.
        QWidget* w = QString(e.name) == "FormMain" ? Window() : Find(e.name);
        // QFontInfo describes the font that is really drawn, not the one asked for. The test
        // therefore needs the IPA fonts installed; with another substitute the family check fails.
        const QFontInfo info(w->font());
        EXPECT_EQ(info.family(), QString(e.family)) << e.name;
        EXPECT_EQ(info.pixelSize(), e.pixels) << e.name;
        EXPECT_EQ(info.bold(), e.bold) << e.name;
    }
    // The form's Font objects keep the face names of the design, although the widgets are drawn
    // with the IPA faces checked above.
    EXPECT_EQ(FormMain->Font->Name.Get(), "ＭＳ Ｐゴシック");
    EXPECT_EQ(FormMain->EditMain->Font->Name.Get(), "ＭＳ ゴシック");
    EXPECT_EQ(FormMain->Label1->Font->Name.Get(), "ＭＳ Ｐゴシック");

    // Every caption is drawn whole inside its control.
    for (auto* button : Window()->findChildren<QPushButton*>()) {
        // The 8 pixels are room for the button's edges: a button 75 wide may hold a caption of up
        // to 67, and the narrowest ones, 67 wide, up to 59.
        const int text = QFontMetrics(button->font()).horizontalAdvance(button->text());
        EXPECT_LE(text + 8, button->width()) << button->objectName().toStdString();
    }
    for (auto* label : Window()->findChildren<QLabel*>()) {
        const QFontMetrics m(label->font());
        EXPECT_LE(m.horizontalAdvance(label->text()), label->width()) << label->objectName().toStdString();
        // The font's line height includes space that the glyphs of a caption need not fill, so it
        // may exceed the label by 4 pixels: up to 25 for a label 21 high.
        EXPECT_LE(m.height(), label->height() + 4) << label->objectName().toStdString();
    }
    for (auto* box : Window()->findChildren<QGroupBox*>())
        EXPECT_LE(QFontMetrics(box->font()).horizontalAdvance(box->title()) + 16, box->width())
            << box->objectName().toStdString();
    auto* check = Find<QCheckBox>("CheckBox1");
    // The size hint covers the indicator and its spacing as well as the caption, so no margin is
    // added here.
    EXPECT_LE(check->sizeHint().width(), check->width());
}

TEST_F(MainWindow, ControlSetsSwitchExactlyTheirControls) {
    // Switched controls in the order the sets apply them.
    const char* const switched[] = {"ComboCOM",          "ButtonWriteSetting",  "ButtonReadSetting", "ButtonPeakHoldON",
                                    "ButtonPeakHoldOFF", "ButtonPeakHoldReset", "ButtonShiftON",     "ButtonShiftOFF",
                                    "CheckBtn",          "CheckBox1",           "ButtonStart"};
    // One control set: its name for the failure text, the form's method that applies it, and the
    // expected state of each control, in the order of `switched`. A new switched control needs an
    // entry in that array and one more value in each row, since both loops index `on` by it.
    struct Row {
        const char* set;
        void (TFormMain::*apply)();
        std::vector<bool> on;
    };
    const Row table[] = {
        {"Idle", &TFormMain::SetIdleControls, {1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0}},
        {"Connected", &TFormMain::SetConnectedControls, {0, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1}},
        {"Measuring", &TFormMain::SetMeasuringControls, {0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 1}},
        {"Busy", &TFormMain::SetBusyControls, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Row& row : table) {
        // From the opposite of the expected state, so every entry must act.
        for (std::size_t i = 0; i < std::size(switched); ++i)
            Find(switched[i])->setEnabled(!row.on[i]);
        (FormMain->*row.apply)();
        // For Idle, ComboCOM, CheckBtn and CheckBox1 were switched off beforehand and must now be
        // on, while the other eight must have gone from on to off.
        for (std::size_t i = 0; i < std::size(switched); ++i)
            EXPECT_EQ(Find(switched[i])->isEnabled(), row.on[i]) << row.set << ": " << switched[i];
        // The remaining controls must stay enabled in each set. This covers the group boxes too:
        // disabling one would disable the buttons inside it.
        for (const char* name : kControls) {
            // The name is made a String so that the search compares text; two plain char pointers
            // would be compared by address.
            if (std::find(std::begin(switched), std::end(switched), String(name)) == std::end(switched)) {
                EXPECT_TRUE(Find(name)->isEnabled()) << row.set << ": " << name;
            }
        }
    }
}

TEST_F(MainWindow, QuitWithoutDriverEndsTheLoopAtOnce) {
    // RunWith returns without a failure only if the click itself ends the loop; otherwise the
    // watchdog reports it.
    RunWith([this] { Find<QPushButton>("QuitBtn")->click(); });
    ASSERT_NE(FormMain, nullptr); // destroyed only at the teardown
    EXPECT_FALSE(Window()->isVisible());
}

// Quitting and destroying are two steps: the button disconnects the port before the window closes
// but leaves the driver object in place, and the form's destruction then deletes it.
TEST_F(MainWindow, QuitDisconnectsBeforeClosingAndDestroyDeletesTheDriver) {
    rig::FakeUnit unit;
    TSerialPortDriver* driver = OpenDriver(unit);
    FormMain->CommPort = driver;
    // Starts as true so that the test also fails when no close event arrives and the probe never
    // runs.
    bool connectedAtClose = true;
    struct CloseProbe : QObject {
        std::function<void()> onClose;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Close)
                onClose();
            // False passes the event on, so the window still closes as it would without the probe.
            return false;
        }
    } probe;
    // An event filter runs before the window handles the event, so this is the state of the
    // connection at the moment closing begins.
    probe.onClose = [&] { connectedAtClose = driver->Connected(); };
    Window()->installEventFilter(&probe);

    RunWith([this] { Find<QPushButton>("QuitBtn")->click(); });
    // The probe's callback uses the driver, which DestroyForms deletes below; a later close event
    // must not reach it.
    Window()->removeEventFilter(&probe);
    EXPECT_FALSE(connectedAtClose);
    EXPECT_FALSE(Deleted(driver));
    // The form still holds the pointer after quitting, which is how its destruction finds the
    // driver to delete.
    EXPECT_EQ(FormMain->CommPort, driver);

    vcl::Application->DestroyForms();
    EXPECT_TRUE(Deleted(driver));
}

// The counterpart of the quit test: closing the window directly goes past the button's disconnect,
// so the port stays open until the driver is deleted with the form.
TEST_F(MainWindow, CloseBoxLeavesThePortToTheDriversDeletion) {
    rig::FakeUnit unit;
    TSerialPortDriver* driver = OpenDriver(unit);
    FormMain->CommPort = driver;

    RunWith([this] { Window()->close(); });
    EXPECT_TRUE(driver->Connected()); // no explicit disconnect
    EXPECT_FALSE(Deleted(driver));

    vcl::Application->DestroyForms();
    EXPECT_TRUE(Deleted(driver));
    // The port is free again: it is held exclusively while open.
    TSerialPortDriver again(nullptr);
    again.SetPortName(unit.Path());
    // Opening the same path again proves that deleting the driver released the port, which the
    // empty owner list alone would not show.
    EXPECT_TRUE(again.Connect());
}

TEST_F(MainWindow, ClosePortDropsTheDriverAndTheConnection) {
    // Without a driver it only clears UnitConnected.
    FormMain->UnitConnected = true;
    FormMain->ClosePort();
    EXPECT_FALSE(FormMain->UnitConnected);
    EXPECT_EQ(FormMain->CommPort, nullptr);

    rig::FakeUnit unit;
    TSerialPortDriver* driver = OpenDriver(unit);
    FormMain->CommPort = driver;
    FormMain->UnitConnected = true;
    FormMain->ClosePort();
    EXPECT_FALSE(FormMain->UnitConnected);
    EXPECT_EQ(FormMain->CommPort, nullptr);
    // Unlike quitting, ClosePort deletes the driver at once, so `driver` must not be used from
    // here on.
    EXPECT_TRUE(Deleted(driver));
    TSerialPortDriver again(nullptr);
    again.SetPortName(unit.Path());
    EXPECT_TRUE(again.Connect());
    // Neither call, with or without a driver, may bring up a message to the user.
    EXPECT_TRUE(boxes.empty());
}

} // namespace

TEST_F(MainWindow, PortTooltipsSayWhatEachPortReachesWhenTheListOpens) {
    // Before any list is opened, each port must already have some hint; what it says depends on
    // the machine, so only its presence is checked.
    for (int i = 0; i < 20; ++i)
        EXPECT_NE(FormMain->ComboCOM->ItemHint(i), "") << "COM" << i + 1;
    // The links are set after the window was built, so the hints expected below can come only from
    // a refresh when the list opens.
    rig::ScopedPortMap map;
    map.Link(5, "/dev/null");
    map.Link(6, "/dev/qm5-adapter-gone");
    auto* com = Find<QComboBox>("ComboCOM");
    // Opening the list is what refreshes the hints; it is closed again at once because the popup
    // itself is not under test.
    com->showPopup();
    com->hidePopup();
    // Port numbers count from 1 and items from 0, so the link for port 5 shows at index 4 and that
    // for port 6 at index 5.
    EXPECT_EQ(FormMain->ComboCOM->ItemHint(4), "/dev/null");
    EXPECT_EQ(FormMain->ComboCOM->ItemHint(5), "/dev/qm5-adapter-gone: nothing connected");
    EXPECT_EQ((*FormMain->ComboCOM->Items)[4], "COM5") << "the items keep their names";
}
