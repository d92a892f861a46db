#pragma once
// A scripted measuring unit on the far side of a pseudo-terminal.
//
//   FakeUnit unit;                                  // a fresh pty; unit.Path() is the device
//   unit.On("?", Reply("OK\r"));                    // answer every "?" at once
//   unit.On("M", Reply("+1.2345").Then(75, "\r"));  // split: the line end 75 ms later
//   unit.On("U?", Silent());                        // never answer
//   unit.OnNext("F?", HangUp(10));                  // next "F?" only: pull the cable after 10 ms
//   unit.WaitForCommand("M", 3);                    // until three "M" lines arrived
//
// Commands are the texts of CR-terminated lines. A command without a rule
// gets no answer. Delays count from the previous step of the same reply,
// the first from the arrival of the command. Delays and WaitForCommand's
// limit are in the program's milliseconds: they stretch with a SlowClock.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rig {

using Clock = std::chrono::steady_clock;

struct Step {
    int DelayMs = 0;
    std::string Bytes;
    bool HangUp = false;
};

// A reply: steps of bytes, each after a delay.
struct Script {
    std::vector<Step> Steps;
    Script& Then(int delayMs, std::string bytes) {
        Steps.push_back({delayMs, std::move(bytes), false});
        return *this;
    }
    Script& ThenHangUp(int delayMs = 0) {
        Steps.push_back({delayMs, {}, true});
        return *this;
    }
};

inline Script Reply(std::string bytes, int delayMs = 0) {
    return Script{}.Then(delayMs, std::move(bytes));
}
inline Script Silent() {
    return Script{};
}
inline Script HangUp(int delayMs = 0) {
    return Script{}.ThenHangUp(delayMs);
}

struct Received {
    std::string Command;
    Clock::time_point At;
};

class FakeUnit {
public:
    // How the pseudo-terminal's line is set up before the program opens it.
    enum class Line {
        Raw,   // raw, as qm5sim sets its own
        AsMade // the kernel's settings for a new terminal, echo on, as socat and simple simulators leave it
    };
    explicit FakeUnit(Line line = Line::Raw);
    ~FakeUnit();
    FakeUnit(const FakeUnit&) = delete;
    FakeUnit& operator=(const FakeUnit&) = delete;

    // The device the program opens.
    const std::string& Path() const { return path_; }

    // Every later `command` gets `reply`.
    void On(const std::string& command, Script reply);
    // Only the next `command` gets `reply`; then the standing rule applies again.
    void OnNext(const std::string& command, Script reply);
    // Answers every command of the set like a healthy unit (HealthyAnswer):
    // "?" OK, "U?" QM5, "V?" 1.00, "F?" F5, "M"/"PP"/"PM" seven characters,
    // every setting command OK.
    void BehaveAsQm5();

    // Runs on the unit's own thread for each command line as it arrives,
    // before the reply is scheduled (tests post clicks to the window from it).
    void OnCommand(std::function<void(const std::string&)> observer);

    // Bytes sent now, unasked.
    void Send(const std::string& bytes);
    // Closes the far side: the device vanishes for whoever has it open.
    void HangUpNow();
    bool HungUp() const;

    std::vector<Received> Log() const;
    std::size_t Count(const std::string& command) const;
    void ClearLog();
    // Waits until `count` lines of `command` arrived in all; false after `timeoutMs`.
    bool WaitForCommand(const std::string& command, std::size_t count = 1, int timeoutMs = 2000) const;
    // Raw bytes the unit received, for checking exactly what was sent.
    std::string Raw() const;
    // Waits until `count` raw bytes arrived since the log was cleared: what a
    // program that has ended wrote may still be on its way through the pty.
    bool WaitForBytes(std::size_t count, int timeoutMs = 2000) const;
    // Waits until `count` bytes the unit sent wait at the program's side
    // (with the line in canonical mode: in whole lines), taken in by the
    // kernel, which has echoed them by then if the line echoes.
    bool WaitForPortInput(std::size_t count, int timeoutMs = 2000) const;
    // When the unit last finished writing bytes (benchmarks measure from it).
    Clock::time_point LastSent() const;

private:
    struct Pending {
        Clock::time_point Due;
        Step What;
    };
    void Run();
    void Wake();
    void Handle(const std::string& command, Clock::time_point now);
    void CloseFarSide();

    int master_ = -1;
    int slave_ = -1; // kept open so the pty survives the program closing its side
    int wake_[2] = {-1, -1};
    std::string path_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, Script> rules_;
    std::function<void(const std::string&)> observer_;
    std::map<std::string, std::deque<Script>> once_;
    std::deque<Pending> pending_;
    std::vector<Received> log_;
    std::string raw_;
    std::string line_;
    Clock::time_point lastSent_{};
    bool stop_ = false;
    bool hungUp_ = false;
    std::thread thread_;
};

// Points the port map at a private folder for the lifetime of the object
// (sets XDG_CONFIG_HOME), so a test can link COM numbers to fake units.
class ScopedPortMap {
public:
    ScopedPortMap();
    ~ScopedPortMap();
    // Makes "\\.\COMn" open `device`.
    void Link(unsigned comNumber, const std::string& device);
    void Unlink(unsigned comNumber);

private:
    std::string root_;
    std::string oldConfig_;
    bool hadConfig_ = false;
};

} // namespace rig
