#pragma once
// TFormTrend: the live trend window, "トレンド". It draws the trend that the
// main window's readings and actions feed (TWindowLog::FeedTrend) and lets
// the user pause it, choose the span and save what it shows as SVG or PNG;
// a screen reader reads the corner's figures. Closing it only hides it:
// measuring and the trend's readings go on.
#include <cstdint>
#include <functional>
#include <string>

#include "chart/Trend.h"
#include "platform/vcl/ExtCtrls.h"
#include "platform/vcl/Forms.h"

class TFormTrend : public vcl::TForm {
public: // controls, owned by the form
    vcl::TPaintBox* PaintBox;
    vcl::TTimer* RepaintTimer;

    explicit TFormTrend(vcl::TComponent* Owner);

    // The trend shown and the clock it is stamped with (milliseconds).
    void Watch(Trend* trend, std::function<std::int64_t()> now);

    // Event handlers.
    void FormKeyDown(vcl::TObject* Sender, vcl::TKey& Key, vcl::TShiftState Shift);
    void FormResize(vcl::TObject* Sender);
    void PaintBoxPaint(vcl::TObject* Sender);
    void RepaintTimerTimer(vcl::TObject* Sender);

    // Space: the view stops where it is, or shows now again.
    void TogglePause();
    void SelectSpan(TrendSpan span);
    // Asks for a file and writes what is shown: as PNG, the pixels shown,
    // when its name ends in .png, else as SVG; a box says when it cannot be
    // written. False when cancelled or failed.
    bool Save();

    // Repaints asked for since the form was made (by the tick, a resize,
    // a pause or a span change): at most one a tick.
    std::uint64_t RepaintsAsked() const { return FRepaintsAsked; }

private:
    void Repaint();

    Trend* FTrend = nullptr;
    std::function<std::int64_t()> FNow;
    std::uint64_t FShownChanges = 0;
    std::string FSpokenText; // the corner's words a screen reader has
    std::uint64_t FRepaintsAsked = 0;
};

extern TFormTrend* FormTrend;

// Whether Save writes `fileName` as PNG: its name ends in .png, in any case.
bool SavesAsPng(const std::string& fileName);

class TFormMain;
class TWindowLog;

// Ctrl+T and the item "トレンド表示(&T)" of the main window's own menu open
// the trend window on `trend`, which `log` feeds; the main window's keys
// and menu are otherwise as they were.
void BindTrendWindow(TFormMain* main, TWindowLog& log, Trend& trend);
// Opens the trend window (made on first use) or brings it forward.
void ShowTrendWindow(TWindowLog& log, Trend& trend);

// The smallest size the trend window keeps readable.
inline constexpr int kTrendMinWidth = 320, kTrendMinHeight = 200;

// The repaint tick of the trend window: the view follows the readings once
// a second (a repaint costs more than the three fields of a reading); the
// keys repaint at once.
inline constexpr unsigned kTrendRepaintMs = 1000;
