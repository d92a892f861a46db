#include "app/WindowLog.h"

#include "app/Demo_Main.h"
#include "chart/Trend.h"
#include "record/RecordFormat.h"
#include "unit/UnitCommands.h"
#include "platform/Clock.h"
#include "platform/WallClock.h"
#include "platform/vcl/Dialogs.h"
#include "platform/vcl/ExtCtrls.h"

#include <chrono>
#include <utility>

namespace {

// The window's file always has the peak columns, empty outside peak hold:
// peak hold comes and goes within one run, the header is written once.
constexpr bool kPeakColumns = true;

// What a reading field shows when its read failed.
constexpr const char* kFailedReading = "---";

// How often the window looks whether the writer failed while no tick runs.
constexpr unsigned kWatchIntervalMs = 100;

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

TRecordWriter::TRecordWriter(TRecordSink& sink, std::size_t capacity)
    : sink_(sink), capacity_(capacity), thread_([this] { Run(); }) {}

TRecordWriter::~TRecordWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

bool TRecordWriter::Queue(std::string line) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failure_)
            return true; // dropped: the record stops at the failure
        if (lines_.size() >= capacity_)
            return false;
        lines_.push_back(std::move(line));
    }
    changed_.notify_all();
    return true;
}

std::optional<std::string> TRecordWriter::TakeFailure() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<std::string> failure;
    failure.swap(failure_);
    return failure;
}

bool TRecordWriter::Drain(std::uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return lines_.empty(); });
}

void TRecordWriter::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return ending_ || !lines_.empty(); });
        if (lines_.empty())
            return; // ending, and everything written
        // The line stays in the queue while it is written: it counts
        // against the capacity, and Drain waits for it.
        const std::string line = lines_.front();
        lock.unlock();
        const bool written = sink_.WriteLine(line);
        const std::string failure = written ? std::string() : sink_.Failure();
        lock.lock();
        if (written) {
            lines_.pop_front();
        } else {
            failure_ = failure;
            lines_.clear();
        }
        changed_.notify_all();
    }
}

TWindowLog::~TWindowLog() = default;

bool TWindowLog::Begin(std::string& message) {
    wallStart_ = platform::WallClockMs();
    lastTicks_ = platform::GetTickCount();
    elapsed_ = 0;
    if (sink_.WriteLine(LogHeader(kPeakColumns))) {
        writer_ = std::make_unique<TRecordWriter>(sink_, queueLines_);
        return true;
    }
    message = "記録ファイルが作成できません:" + fileName_ + "\n" + sink_.Failure();
    return false;
}

bool TWindowLog::Finish(std::uint32_t timeoutMs) {
    return !writer_ || writer_->Drain(timeoutMs);
}

std::uint64_t TWindowLog::Elapsed() {
    // Summed from 32-bit tick differences: the counter's wrap does not
    // disturb a run of any length.
    const std::uint32_t ticks = platform::GetTickCount();
    elapsed_ += std::uint32_t(ticks - lastTicks_);
    lastTicks_ = ticks;
    return elapsed_;
}

void TWindowLog::Stop(const std::string& reason) {
    // No measuring without the record the user asked for: stopped as the
    // user stops it, before the box, so no tick runs while it is up.
    const bool measuring = form_->Timer1->Enabled;
    if (measuring) {
        form_->StopMeasurement();
        form_->SetConnectedControls();
    }
    vcl::ShowMessageBox(
        (measuring ? "記録ファイルに書き込めないため計測を停止しました:" : "記録ファイルに書き込めません:") +
            fileName_ + "\n" + reason,
        "QM5 Demo", vcl::mbIconError | vcl::mbOK);
}

bool TWindowLog::CheckWriter() {
    if (!writer_)
        return true; // no record asked for
    if (std::optional<std::string> failure = writer_->TakeFailure()) {
        Stop(*failure);
        return false;
    }
    return true;
}

void TWindowLog::Write(const std::string& line) {
    // A line after a failed one would hide the hole: the failure first.
    if (!writer_ || !CheckWriter())
        return;
    if (!writer_->Queue(line))
        Stop("ディスクへの書き込みが追いつきません(" + std::to_string(queueLines_) + " 行が書き込み待ちです)");
}

void TWindowLog::Event(const std::string& what) {
    const std::uint64_t at = Elapsed();
    if (trend_)
        trend_->AddMark(std::int64_t(at), what);
    Write(LogEventLine(what, wallStart_ + std::int64_t(at), at, kPeakColumns));
}

void TWindowLog::Tick(bool peak) {
    TFormMain* f = form_;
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
    if (trend_)
        trend_->AddReading(std::int64_t(at), value, max, min, status != ReplyStatus::Ok);
    Write(LogTextLine(value, max, min, StatusName(status), wallStart_ + std::int64_t(at), at, kPeakColumns));
    // The failed reading ended measuring: said as the status field says it.
    if (!f->UnitConnected)
        Event(MeasuringEnded());
}

std::string TWindowLog::MeasuringEnded() const {
    const std::string status = form_->EditStatus->Text;
    return "measuring ended: " + status;
}

void TWindowLog::Attach(TFormMain* form) {
    form_ = form;
    TFormMain* f = form;
    if (writer_) {
        watch_ = new vcl::TTimer(form);
        watch_->Interval = kWatchIntervalMs;
        watch_->OnTimer = [this](vcl::TObject*) { CheckWriter(); };
        watch_->Enabled = true;
    } else {
        lastTicks_ = platform::GetTickCount(); // the clock starts here
        elapsed_ = 0;
    }

    // A command that fails drops the connection: when that ends measuring,
    // the record says so after the failure.
    auto done = [this, f](std::string what) {
        return [this, f, what](bool measuring) {
            Event(f->UnitConnected ? what : what + " failed");
            if (measuring && !f->UnitConnected)
                Event(MeasuringEnded());
        };
    };
    auto measuring = [f] { return bool(f->Timer1->Enabled); };

    // A tick that finds the connection gone only stops the timer: no reading.
    // Peak hold as the tick found it: a stop clicked while the tick waits for
    // the peaks ends peak hold, and the peaks still come in and show.
    Around(
        f->Timer1->OnTimer, [f] { return std::pair(bool(f->UnitConnected), bool(f->PeakHoldActive)); },
        [this](std::pair<bool, bool> before) {
            if (before.first)
                Tick(before.second);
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
                Event(f->Timer1->Enabled ? kEventMeasuringStarted : kEventMeasuringStopped);
            else if (!f->UnitConnected)
                Event("measuring start failed");
        });

    Around(f->ButtonShiftON->OnClick, measuring, done(kEventZeroShiftOn));
    Around(f->ButtonShiftOFF->OnClick, measuring, done(kEventZeroShiftOff));
    Around(f->ButtonPeakHoldON->OnClick, measuring, done(kEventPeakHoldStart));
    Around(f->ButtonPeakHoldOFF->OnClick, measuring, done(kEventPeakHoldStop));
    Around(f->ButtonPeakHoldReset->OnClick, measuring, done(kEventPeakHoldReset));

    After(f->ButtonReadSetting->OnClick, [this, f] {
        Event(f->UnitConnected ? "frequency read: " + FrequencyName(f->ComboSPS->ItemIndex) : "frequency read failed");
    });
    // A choice that is no frequency only reports: nothing reaches the unit.
    Around(
        f->ButtonWriteSetting->OnClick,
        [f] { return std::pair(int(f->ComboSPS->ItemIndex), bool(f->Timer1->Enabled)); },
        [done](std::pair<int, bool> before) {
            if (before.first >= 0 && before.first < kFrequencyCount)
                done(kEventFrequencySet + FrequencyName(before.first))(before.second);
        });
}
