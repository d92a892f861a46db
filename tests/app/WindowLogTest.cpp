// The window's record of a run (--log): what it writes while the user works
// the window against a scripted unit on a pseudo-terminal linked as COM3,
// and what it does when the record cannot be written.
#include <QAbstractButton>
#include <QApplication>
#include <QPointer>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "FakeUnit.h"
#include "SlowClock.h"
#include "Toolkit.h"
#include "WindowFixture.h"
#include "WindowState.h"
#include "app/Demo_Main.h"
#include "record/RecordFormat.h"
#include "app/WindowLog.h"
#include "ports/PortMap.h"
#include "platform/vcl/Dialogs.h"
#include "platform/vcl/QtHandles.h"

using rig::FakeUnit;
using rig::Reply;
using rig::Silent;
using vcl::String;

namespace {

// Keeps the lines in memory; refuses every line from `FailFrom` on. It is
// written from the record's own thread: everything the test reads of it
// goes through its lock. With `Gate` set, each line takes as long as the
// window needs for `GateTicks` more readings (a slow disk).
class MemorySink final : public TRecordSink {
public:
    using Fields = std::vector<std::string>;

    bool WriteLine(const std::string& line) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (Gate) {
            const std::size_t until = unit->Count("M") + GateTicks;
            // Far beyond what the window needs while it goes on: a writer
            // that holds the window up never gets there.
            if (!changed_.wait_for(lock, std::chrono::seconds(10),
                                   [&] { return !Gate || unit->Count("M") >= until; })) {
                heldUp_ = true;
                Gate = false;
            }
        }
        if (written_.size() >= FailFrom)
            return false;
        auto fields = SplitCsvLine(line);
        EXPECT_TRUE(fields) << line;
        written_.push_back(fields.value_or(Fields{}));
        return true;
    }
    std::string Failure() const override { return "No space left on device"; }

    // Looks again at the gate (after a reading, or when it opens).
    void Nudge() { changed_.notify_all(); }
    void SetGate(bool gate, const FakeUnit* u = nullptr) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Gate = gate;
            if (u)
                unit = u;
        }
        changed_.notify_all();
    }
    void SetFailFrom(std::size_t from) {
        std::lock_guard<std::mutex> lock(mutex_);
        FailFrom = from;
    }
    std::vector<Fields> Written() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return written_;
    }
    bool HeldUp() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return heldUp_;
    }

    std::size_t Ticks() const {
        const auto written = Written();
        return std::size_t(std::count_if(written.begin(), written.end(), [](const Fields& l) { return IsTick(l); }));
    }
    // Neither the header nor an event.
    static bool IsTick(const Fields& line) { return line.size() == 6 && line[5] != "event" && line[0] != "time"; }
    std::vector<std::string> Events() const {
        std::vector<std::string> events;
        for (const Fields& line : Written())
            if (line.size() == 6 && line[5] == "event")
                events.push_back(line[2]);
        return events;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Fields> written_;
    std::size_t FailFrom = SIZE_MAX;
    bool Gate = false;
    std::size_t GateTicks = 3; // 2.5 ticks of 200 ms: a 500 ms flush
    const FakeUnit* unit = nullptr;
    bool heldUp_ = false;
};

class WindowLog : public rig::WindowFixture<> {
protected:
    void SetUp() override {
        OpenWindow();
        unit.BehaveAsQm5();
        map.Link(3, unit.Path());
        log = std::make_unique<TWindowLog>(Sink(), "run.csv", QueueLines());
        std::string message;
        ASSERT_TRUE(log->Begin(message)) << message;
        log->Attach(FormMain);
        // What the reading fields showed after each tick that made a line
        // (one that found the connection), around the record's own wrap.
        vcl::TNotifyEvent inner = FormMain->Timer1->OnTimer;
        FormMain->Timer1->OnTimer = [this, inner](vcl::TObject* sender) {
            const bool connected = FormMain->UnitConnected;
            inner(sender);
            if (connected)
                shown.push_back({FormMain->EditMain->Text, FormMain->EditMax->Text, FormMain->EditMin->Text});
            sink.Nudge();
        };
    }
    void TearDown() override { CloseWindow(); }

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
    // The lines that may wait for the disk.
    virtual std::size_t QueueLines() const { return kRecordQueueLines; }
    // Where the record goes.
    virtual TRecordSink& Sink() { return sink; }

    std::unique_ptr<TWindowLog> log;
    std::vector<std::vector<std::string>> shown; // main, max, min after each tick that made a line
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

    // Every line in the file once the writer is done.
    ASSERT_TRUE(WaitUntil([&] { return sink.Ticks() == shown.size() && sink.Events().size() == 10; }))
        << sink.Ticks() << " " << shown.size() << " " << ::testing::PrintToString(sink.Events());
    const auto written = sink.Written();
    EXPECT_EQ(written[0], (std::vector<std::string>{"time", "seconds", "value", "max", "min", "status"}));
    EXPECT_EQ(sink.Events(),
              (std::vector<std::string>{"connection checked: 2.5b", "frequency read: 100Hz", "frequency set: 960Hz",
                                        "measuring started", "peak hold start", "peak hold reset", "zero shift on",
                                        "zero shift off", "peak hold stop", "measuring stopped"}));

    bool measuring = false, peak = false, firstTick = true;
    double lastSecond = 0;
    std::size_t tick = 0;
    for (std::size_t i = 1; i < written.size(); ++i) {
        const std::vector<std::string>& line = written[i];
        ASSERT_EQ(line.size(), 6u);
        const double second = ParseReading(line[1]).value();
        EXPECT_GE(second, lastSecond) << i;
        lastSecond = second;
        const std::string& what = line[2];
        if (!MemorySink::IsTick(line)) {
            measuring = what == "measuring started" || (measuring && what != "measuring stopped");
            peak = what == "peak hold start" || (peak && what != "peak hold stop");
            continue;
        }
        SCOPED_TRACE(i);
        ASSERT_LT(tick, shown.size());
        const std::vector<std::string>& fields = shown[tick++];
        EXPECT_TRUE(measuring);
        EXPECT_EQ(line[5], "ok");
        EXPECT_EQ(line[2], fields[0]);
        EXPECT_EQ(line[3], peak ? fields[1] : "");
        EXPECT_EQ(line[4], peak ? fields[2] : "");
        // What the unit answered in each phase: the value changed only
        // once two ticks were recorded, before peak hold started.
        if (firstTick) {
            EXPECT_EQ(line[2], "+01.250");
        }
        if (peak) {
            EXPECT_EQ((std::vector<std::string>(line.begin() + 2, line.begin() + 5)),
                      (std::vector<std::string>{"-00.080", "+02.000", "-01.000"}));
        }
        firstTick = false;
    }
}

// A tick whose reading fails is a line of its own: the readings of that tick
// that came, empty fields for the one that failed and those not read, and
// the status "failed". The failure ends measuring, and the record says so
// after it with the status field's words; so does a command that fails
// while measuring.
TEST_F(WindowLog, AFailureThatEndsMeasuringIsRecordedWithTheStatusFieldsWords) {
    using Fields = std::vector<std::string>;
    struct Case {
        const char* Silent;
        bool Peak;
        Fields Failed; // value, max, min, status of the last tick, or the event of the command
        const char* Status;
    } cases[] = {
        {"M", false, {"", "", "", "failed"}, "QM5 データ取得エラーです"},
        {"M", true, {"", "", "", "failed"}, "QM5 データ取得エラーです"},
        {"PP", true, {"+00.500", "", "", "failed"}, "ピーク最大値取得エラーです"},
        {"PM", true, {"+00.500", "+01.000", "", "failed"}, "ピーク最小値取得エラーです"},
        {"ZS", false, {"zero shift on failed", "", "", "event"}, "ゼロシフト設定指令エラーです"},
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
        if (std::string(c.Silent) == "ZS")
            Click(FormMain->ButtonShiftON);
        ASSERT_TRUE(WaitUntil([] { return ControlSet() == "Idle"; }));
        EXPECT_EQ(FormMain->EditStatus->Text.Get(), c.Status);
        const Fields ended{"measuring ended: " + std::string(c.Status), "", "", "event"};
        auto tail = [&] {
            const auto written = sink.Written();
            std::vector<Fields> last;
            for (std::size_t i = written.size() >= 2 ? written.size() - 2 : 0; i < written.size(); ++i)
                last.emplace_back(written[i].begin() + 2, written[i].end());
            return last;
        };
        ASSERT_TRUE(WaitUntil([&] { return !tail().empty() && tail().back() == ended; }))
            << ::testing::PrintToString(tail());
        EXPECT_EQ(tail(), (std::vector<Fields>{c.Failed, ended}));
    }
}

// A stop clicked while a tick waits for the held maximum ends peak hold,
// and the peaks of that tick still come in and show: the tick's line, after
// "measuring stopped", holds them as the window shows them.
TEST_F(WindowLog, ATickThatAStopCutsShortHoldsThePeaksTheWindowShows) {
    unit.On("M", Reply("+00.500\r"));
    unit.On("PP", Reply("+01.000\r"));
    unit.On("PM", Reply("-01.000\r"));
    Click(FormMain->CheckBtn);
    Click(FormMain->ButtonPeakHoldON);
    Click(FormMain->ButtonStart);
    WaitForTicks(1);
    unit.On("PP", Silent());
    QPointer<QWidget> stop = vcl::qt::WidgetOf(FormMain->ButtonStart);
    auto posted = std::make_shared<std::atomic<bool>>(false);
    FakeUnit* far = &unit;
    unit.OnCommand([stop, posted, far](const std::string& got) {
        if (got == "PP" && !posted->exchange(true))
            QMetaObject::invokeMethod(
                stop.data(),
                [stop, far] {
                    static_cast<QAbstractButton*>(stop.data())->click();
                    far->Send("+03.000\r");
                },
                Qt::QueuedConnection);
    });
    ASSERT_TRUE(WaitUntil([&] { return !shown.empty() && shown.back()[1] == "+03.000"; }));
    unit.OnCommand(nullptr);
    ASSERT_TRUE(log->Finish(30000));
    const auto written = sink.Written();
    ASSERT_TRUE(MemorySink::IsTick(written.back()));
    EXPECT_EQ(sink.Events().back(), "measuring stopped");
    EXPECT_EQ(std::vector<std::string>(written.back().begin() + 2, written.back().end()),
              (std::vector<std::string>{"+00.500", "+03.000", "-01.000", "ok"}));
    EXPECT_EQ(shown.back(), (std::vector<std::string>{"+00.500", "+03.000", "-01.000"}));
}

// A record that stops taking lines stops the measurement with a box that
// names the file and the system's reason; what was written stays. A start
// after that stops again: the window never measures without its record.
TEST_F(WindowLog, WriteFailingLaterStopsMeasuringWithABoxAndKeepsEarlierLines) {
    Click(FormMain->CheckBtn);
    Click(FormMain->ButtonStart);
    WaitForTicks(2);
    const std::size_t failFrom = sink.Written().size() + 1;
    sink.SetFailFrom(failFrom);
    ASSERT_TRUE(WaitUntil([&] { return !boxes.empty(); }));
    EXPECT_EQ(boxes, (std::vector<String>{"記録ファイルに書き込めないため計測を停止しました:run.csv\n"
                                          "No space left on device"}));
    EXPECT_EQ(ControlSet(), "Connected");
    EXPECT_FALSE(FormMain->Timer1->Enabled);
    EXPECT_EQ(FormMain->ButtonStart->Caption.Get(), "計測開始");
    EXPECT_EQ(sink.Written().size(), failFrom);
    EXPECT_TRUE(MemorySink::IsTick(sink.Written().back()));

    Click(FormMain->ButtonStart);
    ASSERT_TRUE(WaitUntil([&] { return boxes.size() == 2; }));
    EXPECT_FALSE(FormMain->Timer1->Enabled);
    EXPECT_EQ(ControlSet(), "Connected");
    EXPECT_EQ(sink.Written().size(), failFrom);
}

// The window never waits for the disk: with every line taking as long as
// two and a half ticks (a flush of 500 ms at the window's 200 ms), the
// ticks go on, and once the disk catches up every line is there, in order.
// A window that wrote on its own thread would hold its ticks up, and the
// lines would wait for ticks that never come.
TEST_F(WindowLog, ASlowDiskHoldsNoTickUpAndLosesNoLine) {
    Click(FormMain->CheckBtn);
    ASSERT_TRUE(WaitUntil([&] { return sink.Events().size() == 1; })); // written before the disk slows down
    sink.SetGate(true, &unit);
    Click(FormMain->ButtonStart);
    ASSERT_TRUE(WaitUntil([&] { return unit.Count("M") >= 15 || sink.HeldUp(); }));
    // Far behind the window: the disk took no more than one line a tick.
    EXPECT_LT(sink.Written().size(), 10u);
    Click(FormMain->ButtonStart);
    sink.SetGate(false);
    EXPECT_FALSE(sink.HeldUp());
    EXPECT_TRUE(boxes.empty());
    ASSERT_TRUE(WaitUntil([&] { return sink.Events().size() == 3 && sink.Ticks() == shown.size(); }))
        << sink.Ticks() << " " << shown.size() << " " << ::testing::PrintToString(sink.Events());
    const auto events = sink.Events();
    EXPECT_EQ(std::vector<std::string>(events.begin() + 1, events.end()),
              (std::vector<std::string>{"measuring started", "measuring stopped"}));
    EXPECT_GE(shown.size(), 15u);
    double lastSecond = 0;
    std::size_t tick = 0;
    for (const auto& line : sink.Written()) {
        if (!MemorySink::IsTick(line))
            continue;
        EXPECT_EQ(line[2], shown[tick++][0]);
        const double second = ParseReading(line[1]).value();
        EXPECT_GT(second, lastSecond);
        lastSecond = second;
    }
}

// A disk that falls so far behind that the lines waiting for it fill the
// queue stops measuring with the box, as a failed write does; the lines
// that waited still go to the file.
class WindowLogShortQueue : public WindowLog {
protected:
    std::size_t QueueLines() const override { return 4; }
};

TEST_F(WindowLogShortQueue, ADiskThatFallsBehindStopsMeasuringWithABox) {
    Click(FormMain->CheckBtn);
    ASSERT_TRUE(WaitUntil([&] { return sink.Events().size() == 1; })); // written before the disk slows down
    sink.SetGate(true, &unit);
    Click(FormMain->ButtonStart);
    ASSERT_TRUE(WaitUntil([&] { return !boxes.empty() || sink.HeldUp(); }));
    EXPECT_FALSE(sink.HeldUp());
    EXPECT_EQ(boxes, (std::vector<String>{"記録ファイルに書き込めないため計測を停止しました:run.csv\n"
                                          "ディスクへの書き込みが追いつきません(4 行が書き込み待ちです)"}));
    EXPECT_FALSE(FormMain->Timer1->Enabled);
    EXPECT_EQ(ControlSet(), "Connected");
    sink.SetGate(false);
    // The start and the ticks that found room in the queue.
    ASSERT_TRUE(log->Finish(30000));
    EXPECT_EQ(sink.Events().back(), "measuring started");
    EXPECT_GE(sink.Ticks(), 3u);
}

// The record in a file on a disk that fills up in the middle of a line:
// measuring stops with the box, the file ends at its last whole line, and
// once there is room again a new start's lines are whole lines of their own.
class WindowLogOnDisk : public WindowLog {
protected:
    WindowLogOnDisk() { EXPECT_TRUE(file.Create(path.string())) << file.Failure(); }
    ~WindowLogOnDisk() override {
        log.reset(); // its writer ends before the file goes
        platform::LimitDiskRoom(std::nullopt);
    }
    TRecordSink& Sink() override { return file; }
    static std::size_t Lines(const std::string& text) {
        return std::size_t(std::count(text.begin(), text.end(), '\n'));
    }
    std::vector<std::string> FileLines() const {
        std::vector<std::string> lines;
        std::istringstream in(rig::ReadWholeFile(path));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    rig::TempDir dir;
    std::filesystem::path path = dir.Path / "run.csv";
    TRecordFile file;
};

TEST_F(WindowLogOnDisk, AFullDiskStopsMeasuringAndTheNextStartBeginsALineOfItsOwn) {
    Click(FormMain->CheckBtn);
    Click(FormMain->ButtonStart);
    ASSERT_TRUE(WaitUntil([&] { return FileLines().size() >= 5; }));
    platform::LimitDiskRoom(20); // less than a line
    ASSERT_TRUE(WaitUntil([&] { return !boxes.empty(); }));
    EXPECT_EQ(boxes, (std::vector<String>{"記録ファイルに書き込めないため計測を停止しました:run.csv\n"
                                          "No space left on device"}));
    const std::string before = rig::ReadWholeFile(path);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.back(), '\n');

    platform::LimitDiskRoom(std::nullopt);
    Click(FormMain->ButtonStart);
    ASSERT_TRUE(WaitUntil([&] { return FileLines().size() >= Lines(before) + 3; }));
    Click(FormMain->ButtonStart);
    ASSERT_TRUE(WaitUntil([&] { return FileLines().back().find("measuring stopped") != std::string::npos; }));
    EXPECT_TRUE(boxes.size() == 1);
    const auto lines = FileLines();
    EXPECT_NE(lines[Lines(before)].find(",measuring started,"), std::string::npos) << lines[Lines(before)];
    for (const std::string& line : lines) {
        const auto fields = SplitCsvLine(line);
        ASSERT_TRUE(fields && fields->size() == 6) << line;
        EXPECT_TRUE((*fields)[0] == "time" || ParseReading((*fields)[1])) << line;
    }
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
    ASSERT_EQ(::mkfifo((dir.Path / "pipe").c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> Args;
        std::string Box;
    } cases[] = {
        {{"--log", (dir.Path / "missing" / "run.csv").string()},
         "記録ファイルが作成できません:" + (dir.Path / "missing" / "run.csv").string() + "\nNo such file or directory"},
        // A pipe or a device is no record: a pipe nobody reads would keep
        // the window from coming up.
        {{"--log=/dev/full"}, "記録ファイルが作成できません:/dev/full\nnot a file on a disk (a pipe or a device)"},
        {{"--log", (dir.Path / "pipe").string()},
         "記録ファイルが作成できません:" + (dir.Path / "pipe").string() +
             "\nnot a file on a disk (a pipe or a device)"},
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
