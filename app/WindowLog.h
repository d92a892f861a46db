#pragma once
// The window's record of a run (qm5-demo --log FILE): every reading it shows
// while measuring, one line a tick, and what the user does, as event lines,
// in the record format qm5ctl writes and plots. The record sits beside the
// window's handlers: it wraps their events, lets each handler run as it is
// and writes down what the window shows afterwards, so the window works and
// looks the same with or without it.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/OutputFile.h"

class TFormMain;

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
    // Creates (or empties) the file; false with Failure() set.
    bool Create(const std::string& path) { return file_.Create(path); }
    bool WriteLine(const std::string& line) override { return file_.WriteLine(line); }
    std::string Failure() const override { return file_.Error(); }

private:
    platform::OutputFile file_;
};

class TWindowLog {
public:
    // `fileName` is what the boxes call the record.
    TWindowLog(TRecordSink& sink, std::string fileName) : sink_(sink), fileName_(std::move(fileName)) {}

    // Writes the header; the seconds count from here. False when the record
    // cannot be written, with the box text in `message`.
    bool Begin(std::string& message);
    // Wraps the window's events. The window must not outlive the record.
    void Attach(TFormMain* form);

private:
    void Event(const std::string& what);
    void Tick();
    void Write(const std::string& line);
    std::uint64_t Elapsed();

    TRecordSink& sink_;
    std::string fileName_;
    TFormMain* form_ = nullptr;
    std::int64_t wallStart_ = 0;
    std::uint32_t lastTicks_ = 0;
    std::uint64_t elapsed_ = 0;
};
