#pragma once
// The window's record of a run (qm5-demo --log FILE): every reading it shows
// while measuring, one line a tick, and what the user does, as event lines,
// in the record format qm5ctl writes and plots. The record sits beside the
// window's handlers: it wraps their events, lets each handler run as it is
// and writes down what the window shows afterwards, so the window works and
// looks the same with or without it. The window never waits for the disk:
// the lines go to the file on a thread of their own, in order. The same
// readings and events feed the trend window's trend (FeedTrend), with or
// without a file, so the window, the record and the trend never disagree.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/OutputFile.h"

class TFormMain;
class Trend;

namespace vcl {
class TTimer;
}

// Where the lines go.
class TRecordSink {
public:
    virtual ~TRecordSink() = default;
    // Writes one line and hands it to the disk; false when that failed.
    virtual bool WriteLine(const std::string& line) = 0;
    // Why the last write failed, in the system's words.
    virtual std::string Failure() const = 0;
};

// A file that holds each line as soon as it is written, as qm5ctl's does.
class TRecordFile final : public TRecordSink {
public:
    // Creates (or empties) the file; false with Failure() set. Only a file
    // on a disk: a pipe would hold the window up until something read it.
    bool Create(const std::string& path) { return file_.Create(path, true); }
    bool WriteLine(const std::string& line) override { return file_.WriteLine(line); }
    std::string Failure() const override { return file_.Error(); }

private:
    platform::OutputFile file_;
};

// Hands the lines to a sink on a thread of its own, one after the other in
// the order they came. At most `capacity` lines wait; a write that fails
// drops the lines waiting behind it and those that come until the failure
// is taken, so that the record never goes on past a hole.
class TRecordWriter {
public:
    TRecordWriter(TRecordSink& sink, std::size_t capacity);
    // Writes what waits, then ends the thread.
    ~TRecordWriter();
    TRecordWriter(const TRecordWriter&) = delete;
    TRecordWriter& operator=(const TRecordWriter&) = delete;

    // False when `capacity` lines wait already: the disk fell behind.
    bool Queue(std::string line);
    // The reason of a write that failed, once.
    std::optional<std::string> TakeFailure();
    // Waits until every line is written or `timeoutMs` of real time passed;
    // false then.
    bool Drain(std::uint32_t timeoutMs);

private:
    void Run();

    TRecordSink& sink_;
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> lines_; // the front one is being written
    bool writing_ = false;
    std::optional<std::string> failure_;
    bool ending_ = false;
    std::thread thread_;
};

// The lines that may wait for the disk: a minute of readings at the
// window's 200 ms.
inline constexpr std::size_t kRecordQueueLines = 300;

class TWindowLog {
public:
    // `fileName` is what the boxes call the record.
    TWindowLog(TRecordSink& sink, std::string fileName, std::size_t queueLines = kRecordQueueLines)
        : sink_(sink), fileName_(std::move(fileName)), queueLines_(queueLines) {}
    ~TWindowLog();

    // Writes the header (at once: before the window is there); the seconds
    // count from here. False when the record cannot be written, with the
    // box text in `message`.
    bool Begin(std::string& message);
    // Wraps the window's events. The window must not outlive the record.
    // Without Begin nothing is written: the events only reach the trend.
    void Attach(TFormMain* form);
    // Every reading the record gets and every event also goes to `trend`
    // (null: none), stamped with Now().
    void FeedTrend(Trend* trend) { trend_ = trend; }
    // Milliseconds since Begin (or Attach without a record), the clock of
    // the record and of the trend it feeds.
    std::int64_t Now() { return std::int64_t(Elapsed()); }
    // Waits until the lines are in the file, at most `timeoutMs`; false when
    // some are not.
    bool Finish(std::uint32_t timeoutMs);

private:
    void Event(const std::string& what);
    // `peak`: peak hold ran when the tick began.
    void Tick(bool peak);
    void Write(const std::string& line);
    // A failed write the writer reported ends measuring, with a box.
    bool CheckWriter();
    void Stop(const std::string& reason);
    // The event line of measuring that a failure ended.
    std::string MeasuringEnded() const;
    std::uint64_t Elapsed();

    TRecordSink& sink_;
    std::string fileName_;
    const std::size_t queueLines_;
    std::unique_ptr<TRecordWriter> writer_;
    TFormMain* form_ = nullptr;
    Trend* trend_ = nullptr;
    vcl::TTimer* watch_ = nullptr; // looks for a failed write while no tick runs; the form owns it
    std::int64_t wallStart_ = 0;
    std::uint32_t lastTicks_ = 0;
    std::uint64_t elapsed_ = 0;
};
