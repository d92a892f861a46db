#include "app/WindowLog.h"

#include "app/Demo_Main.h"
#include "app/ReadingLog.h"
#include "app/UnitCommands.h"
#include "platform/Clock.h"
#include "platform/WallClock.h"
#include "platform/vcl/Dialogs.h"

namespace {

// The window's file always has the peak columns, empty outside peak hold:
// peak hold comes and goes within one run, the header is written once.
constexpr bool kPeakColumns = true;

// What a reading field shows when its read failed.
constexpr const char* kFailedReading = "---";

std::string FrequencyName(int position) {
    return position >= 0 && position < kFrequencyCount ? kUnitFrequencies[position].Name : "?";
}

// Runs `after` once the handler of `event` has run; `before` notes what
// `after` needs to know of the state before it.
template <class TBefore, class TAfter> void Around(vcl::TNotifyEvent& event, TBefore before, TAfter after) {
    vcl::TNotifyEvent inner = event;
    event = [inner, before, after](vcl::TObject* sender) {
        auto state = before();
        if (inner)
            inner(sender);
        after(state);
    };
}

template <class TAfter> void After(vcl::TNotifyEvent& event, TAfter after) {
    Around(
        event, [] { return 0; }, [after](int) { after(); });
}

} // namespace

bool TWindowLog::Begin(std::string& message) {
    wallStart_ = platform::WallClockMs();
    lastTicks_ = platform::GetTickCount();
    elapsed_ = 0;
    if (sink_.WriteLine(LogHeader(kPeakColumns)))
        return true;
    message = "記録ファイルが作成できません:" + fileName_ + "\n" + sink_.Failure();
    return false;
}

std::uint64_t TWindowLog::Elapsed() {
    // Summed from 32-bit tick differences: the counter's wrap does not
    // disturb a run of any length.
    const std::uint32_t ticks = platform::GetTickCount();
    elapsed_ += std::uint32_t(ticks - lastTicks_);
    lastTicks_ = ticks;
    return elapsed_;
}

void TWindowLog::Write(const std::string& line) {
    if (sink_.WriteLine(line))
        return;
    // No measuring without the record the user asked for: stopped as the
    // user stops it, before the box, so no tick runs while it is up.
    const bool measuring = form_->Timer1->Enabled;
    if (measuring) {
        form_->StopMeasurement();
        form_->SetConnectedControls();
    }
    vcl::ShowMessageBox(
        (measuring ? "記録ファイルに書き込めないため計測を停止しました:" : "記録ファイルに書き込めません:") +
            fileName_ + "\n" + sink_.Failure(),
        "QM5 Demo", vcl::mbIconError | vcl::mbOK);
}

void TWindowLog::Event(const std::string& what) {
    const std::uint64_t at = Elapsed();
    Write(LogEventLine(what, wallStart_ + std::int64_t(at), at, kPeakColumns));
}

void TWindowLog::Tick() {
    TFormMain* f = form_;
    const bool peak = f->PeakHoldActive;
    std::string value = f->EditMain->Text, max, min;
    if (peak) {
        max = f->EditMax->Text;
        min = f->EditMin->Text;
    }
    ReplyStatus status = ReplyStatus::Ok;
    // A failed read dropped the connection: the field that failed shows
    // "---", the ones after it were not read in this tick.
    if (!f->UnitConnected) {
        status = ReplyStatus::Failed;
        if (value == kFailedReading)
            value.clear(), max.clear(), min.clear();
        else if (max == kFailedReading)
            max.clear(), min.clear();
        else if (min == kFailedReading)
            min.clear();
    }
    const std::uint64_t at = Elapsed();
    Write(LogTextLine(value, max, min, StatusName(status), wallStart_ + std::int64_t(at), at, kPeakColumns));
}

void TWindowLog::Attach(TFormMain* form) {
    form_ = form;
    TFormMain* f = form;
    auto done = [this, f](std::string what) {
        return [this, f, what] { Event(f->UnitConnected ? what : what + " failed"); };
    };

    // A tick that finds the connection gone only stops the timer: no reading.
    Around(
        f->Timer1->OnTimer, [f] { return f->UnitConnected; },
        [this](bool connected) {
            if (connected)
                Tick();
        });

    After(f->CheckBtn->OnClick, [this, f] {
        if (!f->UnitConnected) {
            Event("connection check failed");
            return;
        }
        // The status ends in the unit's text as the window shows it.
        const std::string status = f->EditStatus->Text;
        const std::size_t separator = status.find(" : ");
        Event("connection checked: " + (separator == std::string::npos ? status : status.substr(separator + 3)));
    });

    // The caption is the measuring state: it changes on a start and a stop.
    Around(
        f->ButtonStart->OnClick, [f] { return vcl::String(f->ButtonStart->Caption); },
        [this, f](const vcl::String& before) {
            if (f->ButtonStart->Caption != before)
                Event(f->Timer1->Enabled ? "measuring started" : "measuring stopped");
            else if (!f->UnitConnected)
                Event("measuring start failed");
        });

    After(f->ButtonShiftON->OnClick, done("zero shift on"));
    After(f->ButtonShiftOFF->OnClick, done("zero shift off"));
    After(f->ButtonPeakHoldON->OnClick, done("peak hold start"));
    After(f->ButtonPeakHoldOFF->OnClick, done("peak hold stop"));
    After(f->ButtonPeakHoldReset->OnClick, done("peak hold reset"));

    After(f->ButtonReadSetting->OnClick, [this, f] {
        Event(f->UnitConnected ? "frequency read: " + FrequencyName(f->ComboSPS->ItemIndex) : "frequency read failed");
    });
    // A choice that is no frequency only reports: nothing reaches the unit.
    Around(
        f->ButtonWriteSetting->OnClick, [f] { return int(f->ComboSPS->ItemIndex); },
        [done](int position) {
            if (position >= 0 && position < kFrequencyCount)
                done("frequency set: " + FrequencyName(position))();
        });
}
