// What the window shows while an exchange waits for the unit, and in what
// order a failed connection check reports, on the in-memory port with its
// virtual clock: a click that lands inside a wait must find the Busy set, and
// the error box must find the status written and the port closed.
#include <gtest/gtest.h>

#include "Toolkit.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ControlSet.h"
#include "HealthyUnit.h"
#include "MemorySerial.h"
#include "app/Demo_Main.h"
#include "platform/vcl/Dialogs.h"

using vcl::String;

namespace {

// The fixture samples the window at moments a test body can't reach, because each click returns
// only after its exchange is over. The port's OnLine hook samples inside each wait and the message
// box handler samples while a box is up; tests compare those samples with the state after the
// click.
class WaitStates : public ::testing::Test {
protected:
    void SetUp() override {
        vcl::Application->Initialize();
        // Copies the state at the moment of the box, since later steps of the check change it;
        // returning mrOk at once lets the handler under test carry on.
        previous_ = vcl::SetMessageBoxHandler([this](const String& text, const String&, unsigned) {
            boxes.push_back({text, FormMain->EditStatus->Text, ControlSet(), port.OpenNow()});
            return vcl::mrOk;
        });
        vcl::Application->CreateForm(FormMain);
        FormMain->Timer1->OnTimer = nullptr; // no ticks here
        // A healthy unit that answers 5 ms after each line, unless a test
        // says otherwise for a command.
        port.OnLine = [this](const std::string& line) {
            // The entry is added before its sample is taken, so a line whose wait never reaches 1
            // ms still counts but keeps an empty Line and fails the comparison. The sample at 1 ms
            // comes before the reply at 5 ms, so it falls inside the wait.
            seenInWait.push_back({});
            port.RunAfter(1, [this, line] { seenInWait.back() = {line, ControlSet(), FormMain->UnitConnected}; });
            auto special = replies.find(line);
            // An entry in replies overrides the healthy answer. "(silent)" is never delivered, so
            // that exchange has to run out of time.
            const std::string reply =
                special != replies.end() ? special->second : rig::HealthyAnswer(line).value_or("(silent)");
            if (reply != "(silent)")
                port.Deliver(5, reply + "\r");
        };
    }
    void TearDown() override {
        vcl::Application->DestroyForms();
        vcl::SetMessageBoxHandler(previous_);
    }

    // Drops the check's own three lines, so that a test counts only those of its click.
    void Connect() {
        FormMain->CheckBtnClick(nullptr);
        ASSERT_EQ(ControlSet(), "Connected");
        seenInWait.clear();
    }

    struct Seen {
        std::string Line;
        String Set;
        bool UnitConnected = false;
    };
    struct Box {
        String Text;
        String Status;
        String Set;
        bool PortOpen;
    };

    rig::MemorySerial port;
    std::map<std::string, std::string> replies;
    std::vector<Seen> seenInWait;
    std::vector<Box> boxes;

private:
    vcl::TMessageBoxHandler previous_;
};

} // namespace

TEST_F(WaitStates, ConnectionCheckAndFrequencyExchangesWaitUnderTheBusySet) {
    struct Case {
        const char* what;
        bool connectFirst;
        std::function<void()> click;
        std::vector<std::string> lines;
        bool unitConnectedInWait;
    } cases[] = {
        {"connection check", false, [] { FormMain->CheckBtnClick(nullptr); }, {"?", "U?", "V?"}, false},
        {"frequency read", true, [] { FormMain->ButtonReadSettingClick(nullptr); }, {"F?"}, true},
        {"frequency write",
         true,
         [] {
             // Index 3 must go out as the line F3.
             FormMain->ComboSPS->ItemIndex = 3;
             FormMain->ButtonWriteSettingClick(nullptr);
         },
         {"F3"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.connectFirst)
            Connect();
        c.click();
        // Fatal, because the loop below indexes seenInWait by the expected lines.
        ASSERT_EQ(seenInWait.size(), c.lines.size());
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            EXPECT_EQ(seenInWait[i].Line, c.lines[i]);
            EXPECT_EQ(seenInWait[i].Set, "Busy") << "inside the wait for " << c.lines[i];
            EXPECT_EQ(seenInWait[i].UnitConnected, c.unitConnectedInWait) << c.lines[i];
        }
        EXPECT_EQ(ControlSet(), "Connected") << "after the exchanges";
        seenInWait.clear();
    }
}

TEST_F(WaitStates, FailedCheckWritesTheStatusAndClosesThePortBeforeTheBoxAndIsIdleOnlyAfter) {
    // Each row spoils one command while the others stay healthy: with U? answered XYZ, the check
    // first gets past "?".
    const char* failures[][2] = {{"?", "(silent)"}, {"?", "NG"}, {"U?", "XYZ"}, {"V?", "(silent)"}};
    for (const auto& failure : failures) {
        SCOPED_TRACE(std::string(failure[0]) + " answered " + failure[1]);
        // Assigning the whole map also removes the previous row's override.
        replies = {{failure[0], failure[1]}};
        boxes.clear();
        FormMain->CheckBtnClick(nullptr);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].Text, "QM5 ユニットが確認できません");
        EXPECT_EQ(boxes[0].Status, "QM5 ユニット 接続エラー") << "the status is written before the box";
        EXPECT_FALSE(boxes[0].PortOpen) << "the port is closed before the box";
        // Taken by the handler during the box, whereas the next line reads the window after the
        // click has returned.
        EXPECT_EQ(boxes[0].Set, "Busy") << "the controls stay off while the box is up";
        EXPECT_EQ(ControlSet(), "Idle") << "and go idle once it is dismissed";
        EXPECT_FALSE(FormMain->UnitConnected);
    }
}
