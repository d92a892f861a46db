/*
 * Shows a live trend in its own window and saves it as a picture. A once-a-second tick compares
 * the trend's change count with the one last shown and invalidates the paint box only when they
 * differ; resizing, pausing and choosing a span repaint at once. Painting itself reads the trend
 * and the clock handed in by Watch, and until then the handlers do nothing with either. The window
 * is made on first use, from a key or menu item hooked into the main window.
 */
#include "app/Demo_Trend.h"

#include <cctype>
#include <string>
#include <string_view>

#include "app/Demo_Main.h"
#include "app/WindowLog.h"
#include "chart/PngImage.h"
#include "chart/TrendDraw.h"
#include "platform/OutputFile.h"
#include "platform/vcl/Dialogs.h"

TFormTrend* FormTrend = nullptr;

namespace {

// A key's index here is used directly as an index into kTrendSpans, so a key added here needs a
// span at the same place there.
constexpr const char* kSpanKeys = "123"; // in the order of kTrendSpans

} // namespace

TFormTrend::TFormTrend(vcl::TComponent* Owner) : vcl::TForm(Owner) {
    Name = "FormTrend";
    Caption = "トレンド";
    BorderStyle = vcl::bsSizeable;
    // The main window's face: its glyphs are loaded already.
    Font->Name = "ＭＳ Ｐゴシック";
    ClientWidth = 640;
    ClientHeight = 360;
    // Below this the axes' labels would crowd out the readings.
    SetMinClientSize(kTrendMinWidth, kTrendMinHeight);

    PaintBox = new vcl::TPaintBox(this);
    PaintBox->Name = "PaintBox";
    PaintBox->Parent = this;
    PaintBox->SetBounds(0, 0, ClientWidth, ClientHeight);

    RepaintTimer = new vcl::TTimer(this);
    RepaintTimer->Interval = kTrendRepaintMs;
    RepaintTimer->Enabled = true;

    OnKeyDown = [this](vcl::TObject* sender, vcl::TKey& key, vcl::TShiftState shift) {
        FormKeyDown(sender, key, shift);
    };
    OnResize = vcl::Handler(this, &TFormTrend::FormResize);
    PaintBox->OnPaint = vcl::Handler(this, &TFormTrend::PaintBoxPaint);
    RepaintTimer->OnTimer = vcl::Handler(this, &TFormTrend::RepaintTimerTimer);
}

// Both are set together because the other methods test only FTrend before they call FNow. The
// trend is not owned and must outlive its use here.
void TFormTrend::Watch(Trend* trend, std::function<std::int64_t()> now) {
    FTrend = trend;
    FNow = std::move(now);
    Repaint();
}

void TFormTrend::Repaint() {
    if (FTrend) {
        // Noted before the paint, so the tick does not ask again for the same change, while a
        // later change still differs and is picked up.
        FShownChanges = FTrend->Changes();
        // What the corner shows, for a screen reader.
        std::string spoken = TrendCornerText(FTrend->View(FNow()));
        if (spoken.empty())
            spoken = "トレンド";
        // Set only when the words differ, so a repaint with the same figures leaves the accessible
        // text alone.
        if (spoken != FSpokenText) {
            FSpokenText = spoken;
            PaintBox->SetAccessibleText(spoken);
        }
    }
    ++FRepaintsAsked;
    PaintBox->Invalidate();
}

void TFormTrend::RepaintTimerTimer(vcl::TObject* /*Sender*/) {
    // Only when the trend changed (a reading, a mark): at most once a tick.
    if (FTrend && FTrend->Changes() != FShownChanges)
        Repaint();
}

void TFormTrend::FormResize(vcl::TObject* /*Sender*/) {
    PaintBox->SetBounds(0, 0, ClientWidth, ClientHeight);
    Repaint();
}

void TFormTrend::PaintBoxPaint(vcl::TObject* /*Sender*/) {
    vcl::TCanvas* canvas = PaintBox->Canvas();
    if (!canvas || !FTrend)
        return;
    DrawTrend(*canvas, *FTrend, vcl::TRect{0, 0, PaintBox->Width, PaintBox->Height}, FNow());
}

void TFormTrend::TogglePause() {
    if (!FTrend)
        return;
    if (FTrend->Paused())
        FTrend->Resume();
    else
        FTrend->Pause(FNow());
    Repaint();
}

void TFormTrend::SelectSpan(TrendSpan span) {
    if (!FTrend)
        return;
    FTrend->SetSpan(span);
    Repaint();
}

// Setting Key to 0 marks a key as used up; keys not handled here keep their value. Ctrl returns
// early whatever the key, so Ctrl+1 does not change the span.
void TFormTrend::FormKeyDown(vcl::TObject* /*Sender*/, vcl::TKey& Key, vcl::TShiftState Shift) {
    if (Shift.Alt)
        return;
    if (Shift.Ctrl) {
        if (Key == 'S' && !Shift.Shift) {
            Key = 0;
            Save();
        }
        return;
    }
    if (Shift.Shift)
        return;
    if (Key == vcl::vkSpace) {
        Key = 0;
        TogglePause();
        return;
    }
    // For example '2' is found at index 1 and selects kTrendSpans[1].
    for (std::size_t i = 0; kSpanKeys[i]; ++i)
        if (Key == vcl::TKey(kSpanKeys[i])) {
            Key = 0;
            SelectSpan(kTrendSpans[i]);
            return;
        }
}

bool TFormTrend::Save() {
    if (!FTrend)
        return false;
    // What is shown now, also when the box stays up while readings come.
    const std::int64_t now = FNow();
    // Copied before the prompt opens, since the box may be repainted while the prompt is up.
    const vcl::TPixels shown = PaintBox->PaintToPixels();
    vcl::String fileName = "trend.svg";
    if (!vcl::PromptForSaveFile(this, "トレンドの保存", {{"SVG (*.svg)", "*.svg"}, {"PNG (*.png)", "*.png"}},
                                fileName))
        return false;
    const std::string bytes = SavesAsPng(fileName) ? PngImage(shown) : TrendSvg(*FTrend, now, "QM5 Demo") + "\n";
    platform::OutputFile file;
    // The first step that fails skips the rest. Close is checked too, as buffered data may fail to
    // reach the file only then.
    if (!file.Create(fileName) || !file.Write(bytes) || !file.Close()) {
        vcl::ShowMessageBox("ファイルに書き込めません:" + fileName + "\n" + file.Error(), "QM5 Demo",
                            vcl::mbIconError | vcl::mbOK);
        return false;
    }
    return true;
}

bool SavesAsPng(const std::string& fileName) {
    constexpr std::string_view png = ".png";
    if (fileName.size() < png.size())
        return false;
    // Compares the last four characters: for "a.PNG" the offset is 5 - 4 = 1, so '.', 'P', 'N',
    // 'G' are lowered and matched. The cast keeps bytes above 127, as in Japanese names, from
    // reaching tolower as negative values.
    for (std::size_t i = 0; i < png.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(fileName[fileName.size() - png.size() + i])) != png[i])
            return false;
    return true;
}

// Only the first call binds log and trend, by reference and pointer, so both must outlive the
// window's use of them; later calls just bring it forward.
void ShowTrendWindow(TWindowLog& log, Trend& trend) {
    if (!FormTrend) {
        vcl::Application->CreateForm(FormTrend);
        FormTrend->Watch(&trend, [&log] { return log.Now(); });
    }
    FormTrend->ShowNormalAndActivate();
}

void BindTrendWindow(TFormMain* main, TWindowLog& log, Trend& trend) {
    log.FeedTrend(&trend);
    // The earlier handler is kept and called for every other key. A handler assigned to the main
    // window after this would replace the whole chain.
    vcl::TKeyEvent before = main->OnKeyDown;
    main->OnKeyDown = [before, &log, &trend](vcl::TObject* sender, vcl::TKey& key, vcl::TShiftState shift) {
        // The shift state must equal Ctrl alone, so Ctrl+Shift+T goes on to the earlier handler.
        if (key == 'T' && shift == vcl::TShiftState{.Ctrl = true}) {
            key = 0;
            ShowTrendWindow(log, trend);
            return;
        }
        if (before)
            before(sender, key, shift);
    };
    main->AddSystemMenuItem("トレンド表示(&T)", [&log, &trend](vcl::TObject*) { ShowTrendWindow(log, trend); });
}
