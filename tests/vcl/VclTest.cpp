// The control layer on Qt: properties, the timer, the message box, the combo
// box, events and forms, each checked through the widgets it drives.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QImage>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolTip>

#include <gtest/gtest.h>

#include "PaintScene.h"
#include "Toolkit.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/vcl/Dialogs.h"
#include "platform/vcl/ExtCtrls.h"
#include "platform/vcl/Forms.h"
#include "platform/vcl/QtHandles.h"
#include "platform/vcl/StdCtrls.h"

namespace {

using vcl::String;

// Sets properties and events of the control layer and checks the Qt widgets beneath, reached
// through vcl::qt::WidgetOf; in the other direction, clicks and keys given to the widgets must
// come back as events and property values. The base fixture initializes the application object and
// replaces the message box with a recorder that answers mrOk, so an exception shown by the layer
// lands in a list and does not block the test. Derived fixtures add a filled combo box or a paint
// box on a form. Timer tests wait in Qt's event loop for a condition, and tests that call Run
// queue their actions before it.
struct BoxCall {
    String Text, Caption;
    unsigned Flags;
};

// Every test runs with the application object and a recording message box.
class Vcl : public ::testing::Test {
protected:
    // The handler captures the fixture, so it must not stay installed after the test; the one it
    // replaces is kept for TearDown to put back.
    void SetUp() override {
        vcl::Application->Initialize();
        previous = vcl::SetMessageBoxHandler([this](const String& text, const String& caption, unsigned flags) {
            boxes.push_back({text, caption, flags});
            return vcl::mrOk;
        });
    }
    // Forms go first, while the recorder is still installed, so that a message raised during their
    // destruction is recorded and opens no modal box.
    void TearDown() override {
        vcl::Application->DestroyForms();
        vcl::SetMessageBoxHandler(previous);
    }

    std::vector<BoxCall> boxes;
    vcl::TMessageBoxHandler previous;
};

// ---- properties ----

struct Holder {
    String text = "abc";
    int number = 0;
    // Counts calls of the setter, which tells an assignment through the property from a write to
    // the field.
    int writes = 0;
    vcl::TProperty<String> Text{[this] { return text; },
                                [this](const String& v) {
                                    text = v;
                                    ++writes;
                                }};
    vcl::TProperty<int> Number{[this] { return number; }, [this](const int& v) { number = v; }};
};

TEST(Property, ComparesWithLiteralsAndValuesBothWays) {
    Holder h;
    EXPECT_TRUE(h.Text == "abc");
    EXPECT_TRUE("abc" == h.Text);
    EXPECT_FALSE(h.Text != "abc");
    EXPECT_TRUE(h.Text != "abd");
    EXPECT_TRUE(h.Text == String("abc"));
    EXPECT_FALSE(h.Text == "ab"); // a prefix is not equal
    // Written to the field directly: the property holds no copy and must see the new value through
    // its getter.
    h.number = -1;
    EXPECT_TRUE(h.Number == -1);
    EXPECT_TRUE(h.Number < 0);
}

TEST(Property, AssignmentGoesThroughTheSetter) {
    Holder a, b;
    a.Text = "計測停止";
    EXPECT_EQ(a.text, "計測停止");
    EXPECT_EQ(a.writes, 1);
    // One property assigned to another copies the value, not the binding.
    b.Text = a.Text;
    EXPECT_EQ(b.text, "計測停止");
    // Had the assignment above copied a's getter and setter, this write would land in a.text.
    b.Text = "x";
    EXPECT_EQ(a.text, "計測停止");
    a.Number = 5;
    int n = a.Number;
    EXPECT_EQ(n, 5);
    // Get() yields the String itself, on which + can work.
    EXPECT_EQ(a.Text.Get() + "!", "計測停止!");
}

// ---- timer ----

TEST_F(Vcl, TimerFiresRepeatedlyAtItsInterval) {
    vcl::TTimer timer(nullptr);
    // A new timer is enabled, so it is stopped while it is being set up; otherwise a tick could
    // come before the clock starts.
    timer.Enabled = false;
    std::vector<qint64> ticks;
    QElapsedTimer clock;
    timer.OnTimer = [&](vcl::TObject* sender) {
        EXPECT_EQ(sender, &timer);
        ticks.push_back(clock.elapsed());
    };
    timer.Interval = 40;
    // Qt's default coarse timers may fire up to 5% off their interval, early as well as late,
    // which would undermine the lower limit checked below.
    EXPECT_EQ(vcl::qt::TimerOf(&timer)->timerType(), Qt::PreciseTimer);
    clock.start();
    timer.Enabled = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return ticks.size() >= 3; }, 5000));
    // Never early: the third tick comes three periods after the start at the soonest.
    EXPECT_GE(ticks[2], 3 * 40 - 5);
}

TEST_F(Vcl, TimerStopsWhenDisabledAndDoesNotRunWithoutInterval) {
    vcl::TTimer timer(nullptr);
    int count = 0;
    timer.OnTimer = [&](vcl::TObject*) { ++count; };
    timer.Interval = 20;
    ASSERT_TRUE(QTest::qWaitFor([&] { return count >= 1; }, 5000)); // enabled from the start
    timer.Enabled = false;
    EXPECT_FALSE(timer.Enabled);
    // Taken after the stop; the 150 ms that follow would hold seven more periods of 20 ms.
    const int seen = count;
    QTest::qWait(150);
    EXPECT_EQ(count, seen);

    // A plain QTimer with interval 0 fires on every pass of the event loop. Here 0 means no ticks
    // at all, even with Enabled set.
    timer.Interval = 0;
    timer.Enabled = true;
    QTest::qWait(100);
    EXPECT_EQ(count, seen);
}

TEST_F(Vcl, TimerEnabledAgainStartsAFreshPeriod) {
    // A long period against a short wait before the restart: a busy machine
    // that oversleeps the wait cannot push it past the first period's end.
    vcl::TTimer timer(nullptr);
    timer.Enabled = false;
    timer.Interval = 1000;
    std::vector<qint64> ticks;
    QElapsedTimer clock;
    timer.OnTimer = [&](vcl::TObject*) { ticks.push_back(clock.elapsed()); };
    clock.start();
    timer.Enabled = true;
    QTest::qWait(200);
    // Read just before the restart, so the limit computed from it cannot lie later than the real
    // start of the new period.
    const qint64 restartedAt = clock.elapsed();
    timer.Enabled = true; // while running
    ASSERT_TRUE(ticks.empty()) << "the first period ended before the restart";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ticks.empty(); }, 10000));
    // With the restart at about 200 ms the tick is due at about 1200 ms. Had the second assignment
    // been ignored because the timer was already running, it would come at about 1000 ms and fail
    // here.
    EXPECT_GE(ticks[0], restartedAt + 1000 - 5);
}

// The handler's depth is counted on the way in and out, so a tick delivered inside another would
// raise the deepest value to 2.
TEST_F(Vcl, TimerTickNeverNestsWhenTheHandlerProcessesMessages) {
    vcl::TTimer timer(nullptr);
    timer.Interval = 10;
    int depth = 0, deepest = 0, count = 0;
    timer.OnTimer = [&](vcl::TObject*) {
        ++depth;
        ++count;
        deepest = std::max(deepest, depth);
        // The first tick alone is long; the later ones return at once and show that the timer goes
        // on afterwards.
        if (count == 1) {
            // As a unit command does inside a tick: the timer is set going
            // again and messages are processed while waiting.
            timer.Enabled = false;
            timer.Enabled = true;
            QElapsedTimer busy;
            busy.start();
            // 80 ms hold eight periods of 10 ms, each a chance for a nested tick while messages
            // are processed.
            while (busy.elapsed() < 80) // several periods inside one tick
                vcl::Application->ProcessMessages();
        }
        --depth;
    };
    // Three ticks are required so that a timer which died after its long first tick does not pass
    // for one that never nests.
    ASSERT_TRUE(QTest::qWaitFor([&] { return count >= 3; }, 5000));
    timer.Enabled = false;
    EXPECT_EQ(deepest, 1);
}

TEST_F(Vcl, TimerMayBeDeletedByItsOwnHandler) {
    auto* timer = new vcl::TTimer(nullptr);
    timer->Interval = 10;
    bool fired = false;
    timer->OnTimer = [&](vcl::TObject*) {
        // Set before the delete, because the handler belongs to the timer and its captures may go
        // with it.
        fired = true;
        delete timer;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return fired; }, 5000));
    // Gives a tick still pending for the deleted timer time to show itself.
    QTest::qWait(50);
}

// ---- message box and exceptions ----

TEST_F(Vcl, MessageBoxGoesToTheInstalledHandler) {
    EXPECT_EQ(vcl::ShowMessageBox("QM5 ユニットが確認できません", "QM5 Demo", vcl::mbOK | vcl::mbIconError), vcl::mrOk);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Text, "QM5 ユニットが確認できません");
    EXPECT_EQ(boxes[0].Caption, "QM5 Demo");
    EXPECT_EQ(boxes[0].Flags, vcl::mbOK | vcl::mbIconError);
}

// Two ways lead to the same error box: an exception leaving an event handler, which the layer must
// catch before it passes into Qt's event code, and a direct call of ShowException. Both take the
// caption from the application's Title.
TEST_F(Vcl, ExceptionOfAHandlerIsShownWithTheTitle) {
    vcl::Application->Title = "QM5_Demo";
    vcl::TButton button(nullptr);
    button.OnClick = [](vcl::TObject*) { throw vcl::Exception("致命的なエラーです"); };
    // click() runs the handler before it returns, so the first box is already recorded when the
    // second exception is shown.
    static_cast<QPushButton*>(vcl::qt::WidgetOf(&button))->click();
    vcl::Application->ShowException(vcl::Exception("second"));
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].Text, "致命的なエラーです");
    EXPECT_EQ(boxes[0].Caption, "QM5_Demo");
    EXPECT_EQ(boxes[0].Flags, vcl::mbOK | vcl::mbIconError);
    EXPECT_EQ(boxes[1].Text, "second");
}

TEST_F(Vcl, RealMessageBoxIsAModalErrorBoxWithOneOkButton) {
    // Without a handler the real box opens. TearDown puts back the handler from before the test,
    // so nothing has to be restored here.
    vcl::SetMessageBoxHandler(nullptr);
    bool seen = false;
    QTimer poll;
    // ShowMessageBox does not return until the box is closed, so the checks run from a timer
    // inside the box's own event loop. It polls because the box may not be up at the first
    // timeout.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        seen = true;
        EXPECT_EQ(box->windowTitle(), QString("QM5 Demo"));
        EXPECT_EQ(box->text(), QString("QM5 ユニットが確認できません"));
        EXPECT_EQ(box->icon(), QMessageBox::Critical);
        EXPECT_EQ(box->buttons().size(), 1);
        EXPECT_EQ(box->parentWidget(), nullptr);
        // Closes the box; without this click the call under test would never return.
        box->button(QMessageBox::Ok)->click();
    });
    poll.start(10);
    EXPECT_EQ(vcl::ShowMessageBox("QM5 ユニットが確認できません", "QM5 Demo", vcl::mbOK | vcl::mbIconError), vcl::mrOk);
    // Guards against a box that never opened, in which case none of the checks in the timer would
    // have run.
    EXPECT_TRUE(seen);
}

// ---- combo box ----

class ComboBox : public Vcl {
protected:
    void SetUp() override {
        Vcl::SetUp();
        combo = std::make_unique<vcl::TComboBox>(nullptr);
        combo->Style = vcl::csDropDown;
        // Deliberately not one of the items, so that text and selection can be told apart.
        combo->Text = "ComboSPS";
        for (const char* item : {"5Hz", "10Hz", "1200Hz"})
            combo->Items->Add(item);
        box = static_cast<QComboBox*>(vcl::qt::WidgetOf(combo.get()));
    }
    // Selecting everything first makes the typed characters replace the old text. Real key events
    // are sent, so the change takes the path of a user's typing and not that of the Text property.
    void Type(const char* text) {
        box->lineEdit()->selectAll();
        QTest::keyClicks(box->lineEdit(), text);
    }

    std::unique_ptr<vcl::TComboBox> combo;
    // Points to the widget behind combo and is valid no longer than combo itself.
    QComboBox* box = nullptr;
};

// A QComboBox makes the first item added to an empty list current. The control has to undo that:
// the selection stays at -1 and the text set before the items survives.
TEST_F(ComboBox, AddingItemsKeepsNoSelectionAndTheText) {
    EXPECT_EQ(combo->ItemIndex, -1);
    EXPECT_EQ(combo->Text.Get(), "ComboSPS");
    EXPECT_EQ(combo->Items->Count, 3);
    EXPECT_EQ((*combo->Items)[2], "1200Hz");
    // One past the last of three items: reading gives an empty string and does not fail.
    EXPECT_EQ((*combo->Items)[3], "");
}

TEST_F(ComboBox, TypedTextSelectsOnlyAMatchingItem) {
    combo->ItemIndex = 1;
    EXPECT_EQ(combo->Text.Get(), "10Hz");
    // Typing a text that is no item drops the earlier selection of item 1, so ItemIndex cannot go
    // on naming an item the field no longer shows.
    Type("abc");
    EXPECT_EQ(combo->Text.Get(), "abc");
    EXPECT_EQ(combo->ItemIndex, -1);
    Type("1200Hz");
    // The selection follows the typed text at once; no Enter or change of focus is needed.
    EXPECT_EQ(combo->ItemIndex, 2);
    combo->ItemIndex = 0;
    EXPECT_EQ(combo->ItemIndex, 0);
    // Clearing the selection from the program empties the text too, unlike typing, where the text
    // stays.
    combo->ItemIndex = -1;
    EXPECT_EQ(combo->Text.Get(), "");
    combo->ItemIndex = 7; // out of range: nothing selected
    EXPECT_EQ(combo->ItemIndex, -1);
}

// Without an edit field the text can be nothing but an item's: "10Hz" selects index 1, and "7Hz",
// which is not in the list, leaves no selection.
TEST_F(ComboBox, ListStyleTakesNoTypingAndSelectsByText) {
    combo->Style = vcl::csDropDownList;
    EXPECT_FALSE(box->isEditable());
    combo->Text = "10Hz";
    EXPECT_EQ(combo->ItemIndex, 1);
    combo->Text = "7Hz";
    EXPECT_EQ(combo->ItemIndex, -1);
}

// A new box is csDropDown; one made a list before its first use never
// builds an edit field (a start-up cost for nothing).
TEST_F(Vcl, ComboBoxBuildsAnEditFieldOnlyForADropDownInUse) {
    struct Case {
        const char* name;
        // Empty means the style is never assigned, which is how the default is tested.
        std::optional<vcl::TComboBoxStyle> style;
        bool editable;
    } cases[] = {
        {"default", std::nullopt, true}, {"drop-down", vcl::csDropDown, true}, {"list", vcl::csDropDownList, false}};
    for (const Case& c : cases) {
        vcl::TComboBox combo(nullptr);
        auto* box = static_cast<QComboBox*>(vcl::qt::WidgetOf(&combo));
        if (c.style)
            combo.Style = *c.style;
        // Adding an item counts as the first use. The style has to be chosen before it, or the
        // edit field would already have been built.
        combo.Items->Add("5Hz");
        EXPECT_EQ(combo.Style.Get(), c.editable ? vcl::csDropDown : vcl::csDropDownList) << c.name;
        EXPECT_EQ(box->isEditable(), c.editable) << c.name;
        // Counts the edit fields themselves, so one built and merely hidden for a list would be
        // noticed.
        EXPECT_EQ(box->findChildren<QLineEdit*>().size(), c.editable ? 1 : 0) << c.name;
    }
    vcl::TComboBox shown(nullptr);
    auto* box = static_cast<QComboBox*>(vcl::qt::WidgetOf(&shown));
    // Showing is the other first use: the edit field must appear even though no item was added.
    box->show();
    EXPECT_TRUE(box->isEditable());
}


// ---- controls ----

TEST_F(Vcl, ControlsCarryNameParentBoundsEnabledAndTabStop) {
    vcl::TForm form(nullptr);
    vcl::TGroupBox group(&form);
    group.Parent = &form;
    group.SetBounds(24, 120, 209, 65);
    vcl::TButton button(&form);
    button.Name = "ButtonShiftON";
    button.Parent = &group;
    button.SetBounds(24, 24, 75, 25);
    button.TabStop = false;

    QWidget* w = vcl::qt::WidgetOf(&button);
    EXPECT_EQ(w->objectName(), QString("ButtonShiftON"));
    EXPECT_EQ(w->parentWidget(), vcl::qt::WidgetOf(&group));
    EXPECT_EQ(w->geometry(), QRect(24, 24, 75, 25));
    EXPECT_EQ(button.Left, 24);
    // Changing Left moves the control and keeps its width at 75; it does not stretch it.
    button.Left = 30;
    EXPECT_EQ(w->geometry(), QRect(30, 24, 75, 25));
    EXPECT_FALSE(button.TabStop);
    // TabStop off takes the control out of the Tab order, but a click can still give it the focus.
    EXPECT_EQ(w->focusPolicy(), Qt::ClickFocus);

    // Enabled is the control's own flag; a disabled parent does not change it.
    group.Enabled = false;
    // The two answers differ on purpose: QWidget::isEnabled also counts disabled parents, while
    // the property reports what was set on this control.
    EXPECT_TRUE(button.Enabled);
    EXPECT_FALSE(w->isEnabled());
    group.Enabled = true;
    button.Enabled = false;
    EXPECT_FALSE(button.Enabled);
    EXPECT_FALSE(w->isEnabled());
}

TEST_F(Vcl, ParentGoingFirstLeavesItsChildControlsWorking) {
    auto group = std::make_unique<vcl::TGroupBox>(nullptr);
    vcl::TEdit edit(nullptr);
    edit.Parent = group.get();
    // Qt deletes a widget's children along with it, so the edit's widget has to be detached before
    // the group's goes; otherwise the assignment that follows would use a deleted widget.
    group.reset();
    edit.Text = "still here";
    EXPECT_EQ(edit.Text.Get(), "still here");
}

// A desktop theme may rewrite a control's text on screen (inserting '&'
// keyboard accelerators, for one); the program reads back what it set.
TEST_F(Vcl, CaptionsReadBackAsTheProgramSetThemWhateverTheScreenShows) {
    vcl::TForm form(nullptr);
    vcl::TButton button(&form);
    vcl::TCheckBox check(&form);
    vcl::TGroupBox group(&form);
    vcl::TLabel label(&form);
    // Each case pairs the caption property with two functions that go straight to the widget: one
    // changes the text behind the layer's back, as a theme would, the other reads what is on
    // screen.
    struct Case {
        const char* what;
        vcl::TProperty<String>& caption;
        std::function<void(const QString&)> rewrite;
        std::function<QString()> shown;
    } cases[] = {
        {"button", button.Caption,
         [&](const QString& t) { qobject_cast<QPushButton*>(vcl::qt::WidgetOf(&button))->setText(t); },
         [&] { return qobject_cast<QPushButton*>(vcl::qt::WidgetOf(&button))->text(); }},
        {"check box", check.Caption,
         [&](const QString& t) { qobject_cast<QCheckBox*>(vcl::qt::WidgetOf(&check))->setText(t); },
         [&] { return qobject_cast<QCheckBox*>(vcl::qt::WidgetOf(&check))->text(); }},
        {"group box", group.Caption,
         [&](const QString& t) { qobject_cast<QGroupBox*>(vcl::qt::WidgetOf(&group))->setTitle(t); },
         [&] { return qobject_cast<QGroupBox*>(vcl::qt::WidgetOf(&group))->title(); }},
        {"label", label.Caption,
         [&](const QString& t) { qobject_cast<QLabel*>(vcl::qt::WidgetOf(&label))->setText(t); },
         [&] { return qobject_cast<QLabel*>(vcl::qt::WidgetOf(&label))->text(); }},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.caption = "計測開始";
        EXPECT_EQ(c.shown(), QString("計測開始")) << "the control shows what the program set";
        c.rewrite("&計測開始");
        // The widget now holds the text with '&', so this passes only if the caption is kept apart
        // from the widget and not read back from it.
        EXPECT_EQ(c.caption.Get(), "計測開始");
        EXPECT_TRUE(c.caption == "計測開始");
        // A new caption must still reach the screen after the widget's text was changed from
        // outside.
        c.caption = "計測停止";
        EXPECT_EQ(c.shown(), QString("計測停止"));
        EXPECT_EQ(c.caption.Get(), "計測停止");
    }
}

TEST_F(Vcl, ScreenReadersGetCaptionsAndLabelledFields) {
    vcl::TForm form(nullptr);
    vcl::TButton button(&form);
    button.Parent = &form;
    button.Caption = "接続確認";
    vcl::TCheckBox check(&form);
    check.Parent = &form;
    check.Caption = "38.4k Baud";
    vcl::TEdit edit(&form);
    edit.Parent = &form;
    edit.Text = "---";
    vcl::TLabel label(&form);
    label.Parent = &form;
    label.Caption = "最大値";
    // An edit field has no caption of its own; this link is what lets a screen reader announce it
    // by the label's text.
    label.FocusControl = &edit;

    auto name = [](vcl::TControl* c) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(vcl::qt::WidgetOf(c));
        return a ? a->text(QAccessible::Name) : QString("<none>");
    };
    EXPECT_EQ(name(&button), QString("接続確認"));
    EXPECT_EQ(name(&check), QString("38.4k Baud"));
    EXPECT_EQ(name(&edit), QString("最大値"));
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(vcl::qt::WidgetOf(&edit));
    ASSERT_NE(a, nullptr);
    // The field's content is reported as its value, separate from the name that came from the
    // label.
    EXPECT_EQ(a->text(QAccessible::Value), QString("---"));
}

TEST_F(Vcl, CheckBoxWidensWhereItsCaptionWouldBeCut) {
    vcl::TForm form(nullptr);
    vcl::TCheckBox check(&form);
    check.Parent = &form;
    // 20 pixels cannot hold the caption that is set next, so the widening has to happen when the
    // caption changes, after the bounds were given.
    check.SetBounds(0, 0, 20, 17);
    check.Caption = "38.4k Baud";
    auto* w = static_cast<QCheckBox*>(vcl::qt::WidgetOf(&check));
    EXPECT_GE(w->width(), w->sizeHint().width());
    check.SetBounds(0, 0, 300, 17); // never narrower than designed
    EXPECT_EQ(w->width(), 300);
}

// ---- forms and the application ----

struct ProbeForm : vcl::TForm {
    explicit ProbeForm(vcl::TComponent* owner) : vcl::TForm(owner) {
        Caption = "Probe";
        OnCreate = [this](vcl::TObject*) { created = true, visibleAtCreate = Visible; };
        // The caption goes into the log with each step, so the order of two forms can be read from
        // a single list.
        OnDestroy = [this](vcl::TObject*) { log.push_back("destroy " + Caption.Get()); };
    }
    // The base class is still whole while this body runs, so the caption can still be read here.
    ~ProbeForm() override { log.push_back("destructor " + Caption.Get()); }
    // Static, so that it outlives the forms that write to it. It is shared between tests, each of
    // which clears it before use.
    static inline std::vector<String> log;
    // visibleAtCreate starts as true, the wrong answer, so the test also fails if OnCreate never
    // runs.
    bool created = false, visibleAtCreate = true;
};

// DestroyForms takes no arguments yet sets these to nullptr, so the application knows where they
// are from CreateForm on. At namespace scope they are still there when TearDown destroys the forms
// of a test that stopped early.
ProbeForm* first = nullptr;
ProbeForm* second = nullptr;

TEST_F(Vcl, FormsAreCreatedBeforeShownAndDestroyedLastFirst) {
    std::vector<String>& log = ProbeForm::log;
    log.clear();
    vcl::Application->CreateForm(first);
    vcl::Application->CreateForm(second);
    second->Caption = "Second";
    EXPECT_TRUE(first->created);
    EXPECT_FALSE(first->visibleAtCreate);
    // The form created first becomes the main form; creating the second does not change that.
    EXPECT_EQ(vcl::Application->MainForm(), first);

    vcl::Application->DestroyForms();
    // The form created last goes first, and for each form OnDestroy runs before the destructor,
    // while the object is still complete.
    EXPECT_EQ(log, (std::vector<String>{"destroy Second", "destructor Second", "destroy Probe", "destructor Probe"}));
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(vcl::Application->MainForm(), nullptr);
}

TEST_F(Vcl, ClosingTheMainFormEndsRunAndKeepsTheForm) {
    std::vector<String>& log = ProbeForm::log;
    log.clear();
    vcl::Application->CreateForm(first);
    bool shown = false;
    // Queued now and run once Run() has started its loop. Nothing here calls Show, so a visible
    // form at that point was shown by the application.
    QTimer::singleShot(0, [&] {
        shown = first->Visible;
        first->Close();
    });
    QTimer::singleShot(10000, [] { // a loop that does not end fails here, not at the test time-out
        ADD_FAILURE() << "Run() did not return";
        QCoreApplication::exit();
    });
    vcl::Application->Run();
    EXPECT_TRUE(shown);
    // Closing hides the main form and ends the loop but deletes nothing, so code after Run() may
    // still use it.
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(first->Visible);
    EXPECT_TRUE(log.empty()); // not destroyed before the teardown
}

TEST_F(Vcl, DialogFormHasAFixedClientSizeAndOnlyACloseBox) {
    vcl::TForm form(nullptr);
    form.BorderStyle = vcl::bsDialog;
    form.ClientWidth = 629;
    form.ClientHeight = 320;
    QWidget* w = vcl::qt::WidgetOf(&form);
    EXPECT_EQ(w->size(), QSize(629, 320));
    // Equal minimum and maximum sizes are what keeps the user from resizing the window.
    EXPECT_EQ(w->minimumSize(), w->maximumSize());
    const Qt::WindowFlags flags = w->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);

    // Outer bounds: without a frame they equal the client area.
    form.SetBounds(10, 20, 629, 320);
    EXPECT_EQ(form.Left, 10);
    EXPECT_EQ(form.Top, 20);
    EXPECT_EQ(w->size(), QSize(629, 320));
}

// A field's hint shows when the pointer rests on it; an empty hint shows
// nothing.
TEST_F(Vcl, AControlsHintShowsAsItsTooltip) {
    vcl::TForm form(nullptr);
    auto* edit = new vcl::TEdit(&form);
    edit->Parent = &form;
    edit->SetBounds(10, 10, 200, 20);
    form.Show();
    QWidget* w = vcl::qt::WidgetOf(edit);
    // Sends the event Qt would send when the pointer rests on the field, so no real pointer or
    // delay is needed. The result is the tooltip's text if one is shown, else an empty string.
    auto rest = [&] {
        QHelpEvent event(QEvent::ToolTip, QPoint(5, 5), w->mapToGlobal(QPoint(5, 5)));
        // Ignored when the widget has nothing to show.
        return QApplication::sendEvent(w, &event) && event.isAccepted() && QToolTip::isVisible() ? QToolTip::text()
                                                                                                 : QString();
    };
    EXPECT_EQ(rest(), QString());
    edit->Hint = "cannot open COM3 (/dev/ttyS2): no such device";
    EXPECT_EQ(edit->Hint.Get(), "cannot open COM3 (/dev/ttyS2): no such device");
    EXPECT_EQ(rest(), QString("cannot open COM3 (/dev/ttyS2): no such device"));
    // Goes back to empty after a hint was shown, so a tooltip left over from before would be
    // caught.
    edit->Hint = "";
    EXPECT_EQ(rest(), QString());
}

// ---- the trend window's needs: paint box, keys, the form's menu, more forms ----

QRgb Rgb(vcl::TColor color) {
    // A colour is 0xRRGGBB, with red on top: 0x102030 gives red 0x10, green 0x20 and blue 0x30.
    return qRgb(int(color >> 16), int((color >> 8) & 0xFF), int(color & 0xFF));
}

// A paint box on a shown form; its handler draws what the test sets.
class PaintBox : public Vcl {
protected:
    void SetUp() override {
        Vcl::SetUp();
        form = std::make_unique<vcl::TForm>(nullptr);
        // Owned by the form, which deletes it, hence the plain pointer.
        box = new vcl::TPaintBox(form.get());
        box->Parent = form.get();
        box->SetBounds(10, 10, 100, 60);
        box->OnPaint = [this](vcl::TObject* sender) {
            EXPECT_EQ(sender, box);
            ASSERT_NE(box->Canvas(), nullptr);
            ++paints;
            if (draw)
                draw(*box->Canvas());
        };
        form->ClientWidth = 200;
        form->ClientHeight = 100;
    }
    // The form goes before the base class clears up, because its paint handler uses this fixture
    // and the message box recorder should still be in place.
    void TearDown() override {
        form.reset();
        Vcl::TearDown();
    }
    // grab() paints the widget into an image right away, so the form need not be shown and the
    // handler has run when this returns.
    QImage Grab() { return vcl::qt::WidgetOf(box)->grab().toImage(); }

    std::unique_ptr<vcl::TForm> form; // after the application object
    vcl::TPaintBox* box = nullptr;
    std::function<void(vcl::TCanvas&)> draw;
    int paints = 0;
};

TEST_F(PaintBox, ShowsWhatItsHandlerDrawsWithinTheClip) {
    draw = rig::DrawScene;
    const QImage image = Grab();
    ASSERT_EQ(paints, 1);
    EXPECT_EQ(box->Canvas(), nullptr) << "only while the handler runs";
    for (const rig::ScenePixel& p : rig::kScenePixels) {
        SCOPED_TRACE(testing::Message() << p.X << "," << p.Y);
        // The mask drops the alpha byte, leaving the colour alone to be compared.
        EXPECT_EQ(image.pixel(p.X, p.Y) & 0xFFFFFF, Rgb(p.Color) & 0xFFFFFF);
    }

    // The same drawn off the screen, for saving.
    const vcl::TPixels pixels = box->PaintToPixels();
    ASSERT_EQ(pixels.Width, 100);
    ASSERT_EQ(pixels.Height, 60);
    for (const rig::ScenePixel& p : rig::kScenePixels)
        EXPECT_EQ(pixels.At(p.X, p.Y), p.Color) << p.X << "," << p.Y;
}

TEST_F(PaintBox, InvalidatedTwiceItPaintsOnce) {
    form->Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(vcl::qt::WidgetOf(form.get())));
    ASSERT_TRUE(QTest::qWaitFor([&] { return paints > 0; }, 10000));
    // Handles paints still pending from the first showing; one that came after the reset would be
    // counted as the test's own.
    QCoreApplication::processEvents();
    paints = 0;
    // Both calls are made before control returns to the event loop, so they have to merge into a
    // single paint.
    box->Invalidate();
    box->Invalidate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return paints > 0; }, 10000));
    // Gives a surplus second paint the chance to arrive before the count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(paints, 1);
}

// The form sees a key once, before the focused control, and may keep it
// from the control.
TEST_F(Vcl, FormSeesKeysBeforeItsControlsAndMayTakeThem) {
    vcl::TForm form(nullptr);
    auto* button = new vcl::TButton(&form);
    button->Parent = &form;
    button->SetBounds(10, 10, 75, 25);
    int clicks = 0;
    button->OnClick = [&](vcl::TObject*) { ++clicks; };
    struct Seen {
        vcl::TKey key;
        vcl::TShiftState shift;
    };
    std::vector<Seen> seen;
    bool takeSpace = false;
    // The key comes by reference. Setting it to 0 takes it from the control, so it is recorded
    // before that.
    form.OnKeyDown = [&](vcl::TObject* sender, vcl::TKey& key, vcl::TShiftState shift) {
        EXPECT_EQ(sender, &form);
        seen.push_back({key, shift});
        if (key == vcl::vkSpace && takeSpace)
            key = 0;
    };
    form.Show();
    form.ShowNormalAndActivate();
    QWidget* w = vcl::qt::WidgetOf(button);
    // The keys go to the button, so the button must hold the focus within the form for the order
    // of the two to mean anything.
    w->setFocus();
    ASSERT_EQ(vcl::qt::WidgetOf(&form)->focusWidget(), w);

    // The flags of a shift state stand in the order Shift, Ctrl, Alt, as the first two cases show.
    // Letters arrive as their capital, 'T' even without Shift. The two Space cases send the same
    // key and differ in whether the form takes it, which decides between one click and none.
    const struct {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers held;
        bool take;
        vcl::TKey code;
        vcl::TShiftState shift;
        int clicks;
    } cases[] = {
        {"Ctrl+T", Qt::Key_T, Qt::ControlModifier, false, 'T', {false, true, false}, 0},
        {"Shift+Alt+3", Qt::Key_3, Qt::ShiftModifier | Qt::AltModifier, false, '3', {true, false, true}, 0},
        {"Escape", Qt::Key_Escape, Qt::NoModifier, false, vcl::vkEscape, {}, 0},
        {"Space left to the button", Qt::Key_Space, Qt::NoModifier, false, vcl::vkSpace, {}, 1},
        {"Space taken", Qt::Key_Space, Qt::NoModifier, true, vcl::vkSpace, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        clicks = 0;
        takeSpace = c.take;
        QTest::keyClick(w, c.key, c.held);
        ASSERT_EQ(seen.size(), 1u) << "once, not again on its way up to the form";
        EXPECT_EQ(seen[0].key, c.code);
        EXPECT_EQ(seen[0].shift, c.shift);
        EXPECT_EQ(clicks, c.clicks);
    }
}

TEST_F(Vcl, FormMenuItemRunsItsHandlerFromTheBackgroundsContextMenu) {
    vcl::TForm form(nullptr);
    QWidget* w = vcl::qt::WidgetOf(&form);
    EXPECT_EQ(w->contextMenuPolicy(), Qt::DefaultContextMenu) << "no menu before an item";
    std::vector<vcl::TObject*> chosen;
    form.AddSystemMenuItem("トレンド表示(&T)", [&](vcl::TObject* sender) { chosen.push_back(sender); });
    // Records nullptr and not its sender, so the list shows which of the two items ran.
    form.AddSystemMenuItem("Second", [&](vcl::TObject*) { chosen.push_back(nullptr); });
    EXPECT_EQ(w->contextMenuPolicy(), Qt::CustomContextMenu);
    const QList<QAction*> items = w->actions();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0]->text(), QString("トレンド表示(&T)"));
    // Triggers the action directly, so no menu has to open and block the test.
    items[0]->trigger();
    // The sender is the form itself, not an object for the menu item.
    EXPECT_EQ(chosen, (std::vector<vcl::TObject*>{&form}));
    items[1]->trigger();
    EXPECT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[1], nullptr);
}

// A second form comes and goes as the user likes; only the main form's
// closing ends Run, and the teardown destroys both.
TEST_F(Vcl, ASecondFormClosesWithoutEndingTheProgram) {
    std::vector<String>& log = ProbeForm::log;
    log.clear();
    vcl::Application->CreateForm(first);
    vcl::Application->CreateForm(second);
    second->Caption = "Second";
    int resized = 0;
    second->OnResize = [&](vcl::TObject*) { ++resized; };
    // Closes the main form from a new timer event, after this close has finished, so the log can
    // show that the main form was still visible once the second had gone.
    second->OnClose = [&](vcl::TObject*) {
        log.push_back("close Second");
        // The user closes the main form next.
        QTimer::singleShot(0, [&log] {
            log.push_back(first->Visible ? "main shows" : "main hidden");
            vcl::qt::WidgetOf(first)->close();
        });
    };
    first->OnClose = [&](vcl::TObject*) { log.push_back("close Probe"); };
    // The steps inside run in Run()'s loop: show the second form, resize it, close it. Its OnClose
    // then starts the closing of the main form, which ends the loop.
    QTimer::singleShot(0, [&] {
        second->Show();
        second->ShowNormalAndActivate();
        second->ClientWidth = 320;
        vcl::qt::WidgetOf(second)->close(); // the close box
    });
    QTimer::singleShot(10000, [] {
        ADD_FAILURE() << "Run() did not return";
        QCoreApplication::exit();
    });
    vcl::Application->Run();
    // "main shows" between the two closings proves that the loop went on after the second form
    // closed.
    EXPECT_EQ(log, (std::vector<String>{"close Second", "main shows", "close Probe"}));
    EXPECT_GT(resized, 0);
    // The closed second form still exists and keeps its size until DestroyForms.
    EXPECT_EQ(second->ClientWidth, 320);
    vcl::Application->DestroyForms();
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(first, nullptr);
}

TEST_F(Vcl, SaveBoxGoesToTheInstalledHandler) {
    vcl::TForm form(nullptr);
    auto previousSave = vcl::SetSaveFileHandler(
        [&](vcl::TForm* owner, const String& title, const vcl::TFileFilters& filters, String& fileName) {
            EXPECT_EQ(owner, &form);
            EXPECT_EQ(title, "保存");
            EXPECT_EQ(filters, (vcl::TFileFilters{{"SVG (*.svg)", "*.svg"}}));
            EXPECT_EQ(fileName, "trend.svg");
            // The name is passed by reference: it brings the suggestion in and carries the choice
            // out.
            fileName = "/tmp/chosen.svg";
            return true;
        });
    String name = "trend.svg";
    EXPECT_TRUE(vcl::PromptForSaveFile(&form, "保存", {{"SVG (*.svg)", "*.svg"}}, name));
    EXPECT_EQ(name, "/tmp/chosen.svg");
    // The fixture restores the message box handler but not this one. It captures the local form,
    // so it must be replaced before the test ends.
    vcl::SetSaveFileHandler(previousSave);
}

TEST_F(Vcl, ScreenIsThePrimaryDisplay) {
    const QSize size = QGuiApplication::primaryScreen()->geometry().size();
    EXPECT_EQ(vcl::Screen->Width, size.width());
    EXPECT_EQ(vcl::Screen->Height, size.height());
    EXPECT_GT(vcl::Screen->Width, 0);
}

} // namespace

TEST_F(ComboBox, ItemsCarryTooltipsAndOpeningTheListTellsFirst) {
    int opened = 0;
    // The event comes before the list is visible, so that hints set in it are already in place
    // when the list opens.
    combo->OnDropDown = [&](vcl::TObject* sender) {
        EXPECT_EQ(sender, combo.get());
        EXPECT_FALSE(box->view()->isVisible()) << "told before the list shows";
        combo->SetItemHint(1, "set while opening");
        ++opened;
    };
    combo->SetItemHint(0, "the first");
    // There are three items, so index 9 names none; setting its hint changes nothing and reading
    // it gives an empty string.
    combo->SetItemHint(9, "out of range: ignored");
    EXPECT_EQ(combo->ItemHint(0), "the first");
    EXPECT_EQ(box->itemData(0, Qt::ToolTipRole).toString(), QString("the first"));
    EXPECT_EQ(combo->ItemHint(2), "");
    EXPECT_EQ(combo->ItemHint(9), "");

    box->showPopup();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(combo->ItemHint(1), "set while opening");
    box->hidePopup();
    combo->SetItemHint(0, "");
    // The item's data must be gone altogether; an empty string stored in its place would still be
    // a valid value.
    EXPECT_FALSE(box->itemData(0, Qt::ToolTipRole).isValid()) << "an empty hint is none";
}
