// The window's record of a run (--log): what it writes while the user works
// the window against a scripted unit on a pseudo-terminal linked as COM3,
// and what it does when the record cannot be written.
#include <QAbstractButton>
#include <QApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "FakeUnit.h"
#include "SlowClock.h"
#include "Toolkit.h"
#include "WindowState.h"
#include "app/Demo_Main.h"
#include "app/ReadingLog.h"
#include "app/WindowLog.h"
#include "platform/PortMap.h"
#include "platform/vcl/Dialogs.h"
#include "platform/vcl/QtHandles.h"

using rig::FakeUnit;
using rig::Reply;
using rig::Silent;
using vcl::String;

namespace {

// Keeps the lines in memory, each with what the reading fields showed when
// it was written; refuses every line from `FailFrom` on.
class MemorySink final : public TRecordSink {
public:
    struct Line {
        std::vector<std::string> Fields;
        std::string Main, Max, Min; // the fields' texts at that moment
    };
    bool WriteLine(const std::string& line) override {
        if (Written.size() >= FailFrom)
            return false;
        auto fields = SplitCsvLine(line);
        EXPECT_TRUE(fields) << line;
        Written.push_back({fields.value_or(std::vector<std::string>{}), FormMain->EditMain->Text,
                           FormMain->EditMax->Text, FormMain->EditMin->Text});
        return true;
    }
    std::string Failure() const override { return "No space left on device"; }

    std::size_t Ticks() const {
        return std::size_t(std::count_if(Written.begin(), Written.end(), [](const Line& l) { return IsTick(l); }));
    }
    static bool IsTick(const Line& line) { return line.Fields.size() == 6 && line.Fields[5] != "event"; }
    std::vector<std::string> Events() const {
        std::vector<std::string> events;
        for (const Line& line : Written)
            if (line.Fields.size() == 6 && line.Fields[5] == "event")
                events.push_back(line.Fields[2]);
        return events;
    }

    std::vector<Line> Written;
    std::size_t FailFrom = SIZE_MAX;
};

class WindowLog : public ::testing::Test {
protected:
    void SetUp() override {
        vcl::Application->Initialize();
        previousBox = vcl::SetMessageBoxHandler([this](const String& text, const String& caption, unsigned) {
            boxes.push_back(text);
            EXPECT_EQ(caption, "QM5 Demo");
            return vcl::mrOk;
        });
        vcl::Application->CreateForm(FormMain);
        FormMain->Show();
        unit.BehaveAsQm5();
        map.Link(3, unit.Path());
        std::string message;
        ASSERT_TRUE(log.Begin(message)) << message;
        log.Attach(FormMain);
    }
    void TearDown() override {
        vcl::Application->DestroyForms();
        vcl::SetMessageBoxHandler(previousBox);
    }

    static void Click(vcl::TControl* control) { static_cast<QAbstractButton*>(vcl::qt::WidgetOf(control))->click(); }
    // Waits (on events) until the record holds `count` more tick lines.
    void WaitForTicks(std::size_t count) {
        const std::size_t until = sink.Ticks() + count;
        ASSERT_TRUE(WaitUntil([&] { return sink.Ticks() >= until; })) << sink.Ticks();
    }

    rig::SlowClock clock;
    rig::ScopedPortMap map;
    FakeUnit unit;
    MemorySink sink;
    TWindowLog log{sink, "run.csv"};
    std::vector<String> boxes;
    vcl::TMessageBoxHandler previousBox;
};

} // namespace

// A session as a user has it: the record holds each action in order, and
// each tick's line holds exactly what the window showed after that tick,
// with the peaks while peak hold ran and empty peak columns otherwise.
TEST_F(WindowLog, RecordsWhatTheUserDoesAndEveryReadingTheWindowShows) {
    unit.On("V?", Reply("2.5b\r"));
    unit.On("M", Reply("+01.250\r"));
    unit.On("F?", Reply("F5\r"));
    Click(FormMain->CheckBtn);
    Click(FormMain->ButtonReadSetting);
    FormMain->ComboSPS->ItemIndex = 9;
    Click(FormMain->ButtonWriteSetting);
    Click(FormMain->ButtonStart);
    ASSERT_EQ(ControlSet(), "Measuring");
    WaitForTicks(2);
    unit.On("M", Reply("-00.080\r"));
    unit.On("PP", Reply("+02.000\r"));
    unit.On("PM", Reply("-01.000\r"));
    Click(FormMain->ButtonPeakHoldON);
    WaitForTicks(2);
    Click(FormMain->ButtonPeakHoldReset);
    Click(FormMain->ButtonShiftON);
    Click(FormMain->ButtonShiftOFF);
    WaitForTicks(1);
    Click(FormMain->ButtonPeakHoldOFF);
    WaitForTicks(1);
    Click(FormMain->ButtonStart);
    ASSERT_EQ(ControlSet(), "Connected");
    EXPECT_TRUE(boxes.empty());

    ASSERT_FALSE(sink.Written.empty());
    EXPECT_EQ(sink.Written[0].Fields, (std::vector<std::string>{"time", "seconds", "value", "max", "min", "status"}));
    EXPECT_EQ(sink.Events(),
              (std::vector<std::string>{"connection checked: 2.5b", "frequency read: 100Hz", "frequency set: 960Hz",
                                        "measuring started", "peak hold start", "peak hold reset", "zero shift on",
                                        "zero shift off", "peak hold stop", "measuring stopped"}));

    bool measuring = false, peak = false, firstTick = true;
    double lastSecond = 0;
    for (std::size_t i = 1; i < sink.Written.size(); ++i) {
        const MemorySink::Line& line = sink.Written[i];
        ASSERT_EQ(line.Fields.size(), 6u);
        const double second = ParseReading(line.Fields[1]).value();
        EXPECT_GE(second, lastSecond) << i;
        lastSecond = second;
        const std::string& what = line.Fields[2];
        if (!MemorySink::IsTick(line)) {
            measuring = what == "measuring started" || (measuring && what != "measuring stopped");
            peak = what == "peak hold start" || (peak && what != "peak hold stop");
            continue;
        }
        SCOPED_TRACE(i);
        EXPECT_TRUE(measuring);
        EXPECT_EQ(line.Fields[5], "ok");
        EXPECT_EQ(line.Fields[2], line.Main);
        EXPECT_EQ(line.Fields[3], peak ? line.Max : "");
        EXPECT_EQ(line.Fields[4], peak ? line.Min : "");
        // What the unit answered in each phase: the value changed only
        // once two ticks were recorded, before peak hold started.
        if (firstTick) {
            EXPECT_EQ(line.Fields[2], "+01.250");
        }
        if (peak) {
            EXPECT_EQ((std::vector<std::string>(line.Fields.begin() + 2, line.Fields.begin() + 5)),
                      (std::vector<std::string>{"-00.080", "+02.000", "-01.000"}));
        }
        firstTick = false;
    }
}

// A tick whose reading fails is a line of its own: the readings of that tick
// that came, empty fields for the one that failed and those not read, and
// the status "failed".
TEST_F(WindowLog, FailedTickIsALineWithItsStatus) {
    struct Case {
        const char* Silent;
        bool Peak;
        std::vector<std::string> Fields; // value, max, min, status
    } cases[] = {
        {"M", false, {"", "", "", "failed"}},
        {"M", true, {"", "", "", "failed"}},
        {"PP", true, {"+00.500", "", "", "failed"}},
        {"PM", true, {"+00.500", "+01.000", "", "failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Silent) + (c.Peak ? " with peak hold" : ""));
        unit.BehaveAsQm5();
        unit.On("M", Reply("+00.500\r"));
        unit.On("PP", Reply("+01.000\r"));
        unit.On("PM", Reply("+00.100\r"));
        Click(FormMain->CheckBtn);
        ASSERT_EQ(ControlSet(), "Connected");
        if (c.Peak)
            Click(FormMain->ButtonPeakHoldON);
        Click(FormMain->ButtonStart);
        WaitForTicks(1);
        unit.On(c.Silent, Silent());
        ASSERT_TRUE(WaitUntil([] { return ControlSet() == "Idle"; }));
        const MemorySink::Line& last = sink.Written.back();
        EXPECT_EQ(std::vector<std::string>(last.Fields.begin() + 2, last.Fields.end()), c.Fields);
    }
}

// A record that stops taking lines stops the measurement with a box that
// names the file and the system's reason; what was written stays. A start
// after that stops again: the window never measures without its record.
TEST_F(WindowLog, WriteFailingLaterStopsMeasuringWithABoxAndKeepsEarlierLines) {
    Click(FormMain->CheckBtn);
    Click(FormMain->ButtonStart);
    WaitForTicks(2);
    sink.FailFrom = sink.Written.size() + 1;
    ASSERT_TRUE(WaitUntil([&] { return !boxes.empty(); }));
    EXPECT_EQ(boxes, (std::vector<String>{"記録ファイルに書き込めないため計測を停止しました:run.csv\n"
                                          "No space left on device"}));
    EXPECT_EQ(ControlSet(), "Connected");
    EXPECT_FALSE(FormMain->Timer1->Enabled);
    EXPECT_EQ(FormMain->ButtonStart->Caption.Get(), "計測開始");
    EXPECT_EQ(sink.Written.size(), sink.FailFrom);
    EXPECT_TRUE(MemorySink::IsTick(sink.Written.back()));

    Click(FormMain->ButtonStart);
    EXPECT_EQ(boxes.size(), 2u);
    EXPECT_FALSE(FormMain->Timer1->Enabled);
    EXPECT_EQ(ControlSet(), "Connected");
}

// The program itself: a record it cannot write is said in a box (recorded
// here instead of shown) before any window, and the program ends with 2.
TEST(WindowLogProgram, UnwritableRecordIsRefusedWithABoxAndExitCodeTwo) {
    rig::TempDir dir;
    const std::filesystem::path boxes = dir.Path / "boxes", runtime = dir.Path / "run";
    std::filesystem::create_directory(runtime);
    // Private, as the program wants its runtime folder; any other it passes
    // over for the one shared with every other copy on the machine.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    struct Case {
        std::vector<std::string> Args;
        std::string Box;
    } cases[] = {
        {{"--log", (dir.Path / "missing" / "run.csv").string()},
         "記録ファイルが作成できません:" + (dir.Path / "missing" / "run.csv").string() + "\nNo such file or directory"},
        {{"--log=/dev/full"}, "記録ファイルが作成できません:/dev/full\nNo space left on device"},
        {{"--log"}, "記録ファイル名がありません:--log ファイル名"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Args.front());
        std::filesystem::remove(boxes);
        // Its own runtime folder: no other copy of the program is in the way.
        ::setenv("QM5_MESSAGE_BOX_LOG", boxes.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        rig::ChildProcess program(QM5_DEMO, c.Args, dir.Path, std::nullopt, std::nullopt);
        EXPECT_EQ(program.Wait(std::chrono::seconds(60)), 2);
        EXPECT_EQ(rig::ReadWholeFile(boxes), "QM5 Demo\t" + c.Box + "\n");
    }
    ::unsetenv("QM5_MESSAGE_BOX_LOG");
}
