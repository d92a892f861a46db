// The trend window: how it opens from the main window, that it shows what
// the main window shows while measuring (fed where the record is), and its
// keys, against a scripted unit on a pseudo-terminal linked as COM3.
#include <QAbstractButton>
#include <QAction>
#include <QImage>
#include <QWidget>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FakeUnit.h"
#include "SlowClock.h"
#include "Toolkit.h"
#include "WindowFixture.h"
#include "WindowState.h"
#include "app/Demo_Main.h"
#include "app/Demo_Trend.h"
#include "app/WindowLog.h"
#include "chart/Trend.h"
#include "chart/TrendDraw.h"
#include "ports/PortMap.h"
#include "platform/vcl/Dialogs.h"
#include "platform/vcl/QtHandles.h"
#include "record/RecordFormat.h"

using rig::FakeUnit;
using rig::Reply;

namespace {

class TrendWindow : public rig::WindowFixture<> {
protected:
    void SetUp() override {
        OpenWindow();
        unit.BehaveAsQm5();
        map.Link(3, unit.Path());
        // As the program has it without --log: no record, the trend fed.
        log = std::make_unique<TWindowLog>(noFile, "");
        log->Attach(FormMain);
        BindTrendWindow(FormMain, *log, trend);
        // What the value field showed after each tick that found the unit.
        vcl::TNotifyEvent inner = FormMain->Timer1->OnTimer;
        FormMain->Timer1->OnTimer = [this, inner](vcl::TObject* sender) {
            inner(sender);
            if (FormMain->UnitConnected)
                shown.push_back(FormMain->EditMain->Text);
        };
    }
    void TearDown() override {
        vcl::SetSaveFileHandler(nullptr);
        CloseWindow();
        EXPECT_EQ(FormTrend, nullptr) << "the trend window goes with the program";
    }

    static void Click(vcl::TControl* control) { static_cast<QAbstractButton*>(vcl::qt::WidgetOf(control))->click(); }
    static bool Press(vcl::TForm* form, vcl::TKey key, vcl::TShiftState shift = {}) {
        form->OnKeyDown(form, key, shift);
        return key == 0;
    }
    void StartMeasuring() {
        unit.On("M", Reply("+01.250\r"));
        unit.On("F?", Reply("F5\r"));
        Click(FormMain->CheckBtn);
        Click(FormMain->ButtonStart);
        ASSERT_EQ(ControlSet(), "Measuring");
    }
    void WaitForTicks(std::size_t count) {
        const std::size_t until = shown.size() + count;
        ASSERT_TRUE(WaitUntil([&] { return shown.size() >= until; })) << shown.size();
    }

    rig::SlowClock clock;
    rig::ScopedPortMap map;
    FakeUnit unit;
    TRecordFile noFile; // never created: nothing is written
    std::unique_ptr<TWindowLog> log;
    Trend trend;
    std::vector<std::string> shown;
};

std::vector<std::string> MarkWords(const Trend& trend) {
    std::vector<std::string> words;
    for (std::size_t i = 0; i < trend.Marks(); ++i)
        words.push_back(trend.Mark(i).What);
    return words;
}

} // namespace

// Ctrl+T opens the window on the trend of what the main window shows;
// closing it leaves measuring running while the trend goes on; Ctrl+T again
// brings back the same window; the menu item does what Ctrl+T does.
TEST_F(TrendWindow, OpensFromTheMainWindowAndShowsWhatItShows) {
    StartMeasuring();
    WaitForTicks(2);
    unit.On("M", Reply("-00.080\r"));
    WaitForTicks(2);

    ASSERT_EQ(FormTrend, nullptr);
    EXPECT_TRUE(Press(FormMain, 'T', {.Ctrl = true}));
    ASSERT_NE(FormTrend, nullptr);
    EXPECT_EQ(FormTrend->Caption, "トレンド");
    EXPECT_TRUE(FormTrend->Visible);
    EXPECT_EQ(vcl::Application->MainForm(), FormMain);

    // Every reading shown, as the value field showed it, in order.
    ASSERT_EQ(trend.Readings(), shown.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const TrendReading& r = trend.Reading(i);
        EXPECT_FALSE(r.Failed) << i;
        EXPECT_DOUBLE_EQ(r.Value, std::stod(shown[i])) << i;
    }
    EXPECT_EQ(trend.View(log->Now()).Latest, FormMain->EditMain->Text);
    EXPECT_EQ(MarkWords(trend).back(), kEventMeasuringStarted);
    // What a screen reader reads: the corner's figures, the latest first.
    EXPECT_EQ(FormTrend->PaintBox->AccessibleText(), TrendCornerText(trend.View(log->Now())));
    EXPECT_EQ(FormTrend->PaintBox->AccessibleText().rfind("最新 " + std::string(FormMain->EditMain->Text), 0), 0u);

    // Sized no smaller than it stays readable.
    FormTrend->ClientWidth = 100;
    FormTrend->ClientHeight = 50;
    EXPECT_EQ(FormTrend->ClientWidth, kTrendMinWidth);
    EXPECT_EQ(FormTrend->ClientHeight, kTrendMinHeight);
    EXPECT_EQ(FormTrend->PaintBox->Width, kTrendMinWidth);

    TFormTrend* first = FormTrend;
    FormTrend->Close();
    EXPECT_FALSE(FormTrend->Visible);
    EXPECT_EQ(ControlSet(), "Measuring");
    const std::size_t before = trend.Readings();
    WaitForTicks(1);
    EXPECT_GT(trend.Readings(), before) << "the trend goes on while its window is closed";

    EXPECT_TRUE(Press(FormMain, 'T', {.Ctrl = true}));
    EXPECT_EQ(FormTrend, first);
    EXPECT_TRUE(FormTrend->Visible);

    FormTrend->Close();
    const QList<QAction*> items = vcl::qt::WidgetOf(FormMain)->actions();
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.back()->text(), QString("トレンド表示(&T)"));
    items.back()->trigger();
    EXPECT_EQ(FormTrend, first);
    EXPECT_TRUE(FormTrend->Visible);

    Click(FormMain->ButtonStart);
    EXPECT_EQ(MarkWords(trend).back(), kEventMeasuringStopped);
    EXPECT_TRUE(boxes.empty());
}

// Space pauses and resumes, 1 2 3 choose the span; each asks one repaint,
// and the tick repaints only when the trend changed.
TEST_F(TrendWindow, KeysPauseAndChooseTheSpanAndTheTickRepaintsOnlyOnChange) {
    ShowTrendWindow(*log, trend);
    ASSERT_NE(FormTrend, nullptr);

    std::uint64_t asked = FormTrend->RepaintsAsked();
    FormTrend->RepaintTimerTimer(nullptr);
    EXPECT_EQ(FormTrend->RepaintsAsked(), asked) << "nothing changed";
    trend.AddReading(log->Now(), "+00.500", "", "", false);
    FormTrend->RepaintTimerTimer(nullptr);
    FormTrend->RepaintTimerTimer(nullptr);
    EXPECT_EQ(FormTrend->RepaintsAsked(), asked + 1) << "once for the change";
    asked = FormTrend->RepaintsAsked();

    EXPECT_TRUE(Press(FormTrend, vcl::vkSpace));
    EXPECT_TRUE(trend.Paused());
    EXPECT_TRUE(Press(FormTrend, vcl::vkSpace));
    EXPECT_FALSE(trend.Paused());
    const struct {
        vcl::TKey Key;
        TrendSpan Span;
    } spans[] = {{'2', TrendSpan::TenMinutes}, {'3', TrendSpan::Hour}, {'1', TrendSpan::Minute}};
    for (const auto& c : spans) {
        EXPECT_TRUE(Press(FormTrend, c.Key));
        EXPECT_EQ(trend.Span(), c.Span);
    }
    EXPECT_EQ(FormTrend->RepaintsAsked(), asked + 5);
    FormTrend->RepaintTimerTimer(nullptr);
    EXPECT_EQ(FormTrend->RepaintsAsked(), asked + 5) << "the keys' repaints cover their changes";

    EXPECT_FALSE(Press(FormTrend, '4'));
    EXPECT_FALSE(Press(FormTrend, '1', {.Alt = true}));
    EXPECT_EQ(trend.Span(), TrendSpan::Minute);
}

// Ctrl+S saves what is shown in the file chosen: as PNG (the window's
// pixels) when its name ends in .png, else as SVG; a file that cannot be
// written says so in the program's error box; a cancel writes nothing.
TEST_F(TrendWindow, CtrlSSavesTheViewAsSvgOrPng) {
    ShowTrendWindow(*log, trend);
    trend.AddReading(log->Now(), "+00.500", "", "", false);
    trend.AddMark(log->Now(), kEventMeasuringStarted);
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qm5-trend-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const struct {
        const char* Name;
        std::filesystem::path Path;
        bool Chosen;
        bool Written;
        std::size_t Boxes;
        bool Png = false;
    } cases[] = {
        {"saved", dir / "trend.svg", true, true, 0},
        {"saved as PNG", dir / "trend.PNG", true, true, 0, true},
        {"no known ending: SVG", dir / "trend.data", true, true, 0},
        {"cancelled", dir / "cancelled.svg", false, false, 0},
        {"not writable", dir / "missing" / "trend.svg", true, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        boxes.clear();
        vcl::TFileFilters offered;
        vcl::SetSaveFileHandler([&](vcl::TForm* owner, const vcl::String&, const vcl::TFileFilters& filters,
                                    vcl::String& fileName) {
            EXPECT_EQ(owner, FormTrend);
            offered = filters;
            if (c.Chosen)
                fileName = c.Path.string();
            return c.Chosen;
        });
        EXPECT_TRUE(Press(FormTrend, 'S', {.Ctrl = true}));
        ASSERT_EQ(offered.size(), 2u);
        EXPECT_EQ(offered[0].first, "SVG (*.svg)");
        EXPECT_EQ(offered[1].first, "PNG (*.png)");
        EXPECT_EQ(std::filesystem::exists(c.Path), c.Written);
        ASSERT_EQ(boxes.size(), c.Boxes);
        if (c.Boxes) {
            EXPECT_NE(boxes[0].find(c.Path.string()), std::string::npos) << boxes[0];
        }
        if (!c.Written)
            continue;
        std::ifstream in(c.Path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        if (c.Png) {
            QImage image;
            ASSERT_TRUE(image.load(QString::fromStdString(c.Path.string()), "PNG"));
            EXPECT_EQ(image.width(), vcl::qt::WidgetOf(FormTrend->PaintBox)->width());
            EXPECT_EQ(image.height(), vcl::qt::WidgetOf(FormTrend->PaintBox)->height());
            EXPECT_EQ(image.pixel(0, 0) & 0xFFFFFF, 0xFFFFFFu) << "the trend's white field";
        } else {
            EXPECT_NE(text.str().find("<svg"), std::string::npos) << text.str().substr(0, 80);
            EXPECT_NE(text.str().find(kEventMeasuringStarted), std::string::npos);
        }
    }
    std::filesystem::remove_all(dir);
}
