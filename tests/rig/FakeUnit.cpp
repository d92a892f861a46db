/*
 * Plays the unit at the far end of a serial line through a pseudo-terminal: the program under test
 * opens the slave side, and a thread here reads and writes the master. Run collects bytes into
 * lines, Handle turns each finished line into timed steps in pending_, and Run sends them when
 * due. Tests set rules and read the log from their own threads under mutex_; Wake interrupts the
 * thread's poll when they queue something. ScopedPortMap gives such a test a port map of its own.
 */
#include "FakeUnit.h"
#include "HealthyUnit.h"
#include "SlowClock.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace rig {

FakeUnit::FakeUnit(Line line) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
        throw std::runtime_error("no pseudo-terminal");
    path_ = ::ptsname(master_);
    // Kept open for the unit's whole life: the master would otherwise report a hang-up whenever
    // the program closes the port. WaitForPortInput also needs it.
    slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0)
        throw std::runtime_error("cannot open " + path_);
    // Raw mode switches off echo and the translation of CR, which would alter the bytes; otherwise
    // the line keeps the settings it was created with.
    if (line == Line::Raw) {
        termios t{};
        ::tcgetattr(slave_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave_, TCSANOW, &t);
    }
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    // Non-blocking at both ends, so Wake never waits on a full pipe and the thread can read until
    // it is empty.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("no pipe");
    thread_ = std::thread([this] { Run(); });
}

FakeUnit::~FakeUnit() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    // With nothing pending the thread sleeps in poll without a limit, so stop_ alone would not be
    // noticed. The descriptors are closed only after the join, as the thread uses them.
    Wake();
    thread_.join();
    CloseFarSide();
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void FakeUnit::CloseFarSide() {
    if (master_ >= 0)
        ::close(master_);
    if (slave_ >= 0)
        ::close(slave_);
    master_ = slave_ = -1;
}

void FakeUnit::Wake() {
    char c = 1;
    [[maybe_unused]] auto ignored = ::write(wake_[1], &c, 1);
}

void FakeUnit::On(const std::string& command, Script reply) {
    std::lock_guard lock(mutex_);
    rules_[command] = std::move(reply);
}

// Queues a reply for one use. Several for the same command are used up in order, ahead of the rule
// set by On.
void FakeUnit::OnNext(const std::string& command, Script reply) {
    std::lock_guard lock(mutex_);
    once_[command].push_back(std::move(reply));
}

void FakeUnit::OnCommand(std::function<void(const std::string&)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

// Every line from UnitCommandLines must have a healthy answer, as the result is dereferenced
// unchecked. Rules already set for these lines are replaced.
void FakeUnit::BehaveAsQm5() {
    for (const std::string& line : UnitCommandLines())
        On(line, Reply(*HealthyAnswer(line) + "\r"));
}

void FakeUnit::Send(const std::string& bytes) {
    {
        std::lock_guard lock(mutex_);
        pending_.push_back({Clock::now(), {0, bytes, false}});
    }
    Wake();
}

// The thread closes the descriptors itself, so they do not vanish under its poll; the caller waits
// up to five seconds for that.
void FakeUnit::HangUpNow() {
    {
        std::lock_guard lock(mutex_);
        pending_.push_back({Clock::now(), {0, {}, true}});
    }
    Wake();
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [this] { return hungUp_; });
}

bool FakeUnit::HungUp() const {
    std::lock_guard lock(mutex_);
    return hungUp_;
}

std::vector<Received> FakeUnit::Log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::size_t FakeUnit::Count(const std::string& command) const {
    std::lock_guard lock(mutex_);
    return std::size_t(
        std::count_if(log_.begin(), log_.end(), [&](const Received& r) { return r.Command == command; }));
}

// Leaves a half-received command in place, so its CR still completes it and puts it into the fresh
// log.
void FakeUnit::ClearLog() {
    std::lock_guard lock(mutex_);
    log_.clear();
    raw_.clear();
}

Clock::time_point FakeUnit::LastSent() const {
    std::lock_guard lock(mutex_);
    return lastSent_;
}

std::string FakeUnit::Raw() const {
    std::lock_guard lock(mutex_);
    return raw_;
}

// Counts commands since the last ClearLog, including those that came before the call, and so
// returns at once if enough are logged.
bool FakeUnit::WaitForCommand(const std::string& command, std::size_t count, int timeoutMs) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs) * SlowClock::Slowdown(), [&] {
        return std::size_t(std::count_if(log_.begin(), log_.end(),
                                         [&](const Received& r) { return r.Command == command; })) >= count;
    });
}

bool FakeUnit::WaitForBytes(std::size_t count, int timeoutMs) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs) * SlowClock::Slowdown(),
                             [&] { return raw_.size() >= count; });
}

// Waits until bytes lie unread in the port. The kernel's queue does not signal changed_, so it is
// asked every millisecond; asking takes nothing out of it.
bool FakeUnit::WaitForPortInput(std::size_t count, int timeoutMs) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs) * SlowClock::Slowdown();
    for (;;) {
        int queued = 0;
        if (::ioctl(slave_, FIONREAD, &queued) == 0 && std::size_t(queued) >= count)
            return true;
        if (Clock::now() > deadline)
            return false;
        ::poll(nullptr, 0, 1);
    }
}

// Called with the mutex held.
void FakeUnit::Handle(const std::string& command, Clock::time_point now) {
    log_.push_back({command, now});
    // Runs on the unit's thread with the mutex held, so other threads' calls that need the mutex
    // wait until the observer returns.
    if (observer_)
        observer_(command);
    Script script;
    if (auto once = once_.find(command); once != once_.end() && !once->second.empty()) {
        script = std::move(once->second.front());
        once->second.pop_front();
    } else if (auto rule = rules_.find(command); rule != rules_.end()) {
        script = rule->second;
    }
    // Delays add up from step to step: with no slowdown, delays of 10 and 20 ms fall due 10 and 30
    // ms after the command.
    Clock::time_point due = now;
    for (const Step& step : script.Steps) {
        due += std::chrono::milliseconds(step.DelayMs) * SlowClock::Slowdown();
        pending_.push_back({due, step});
    }
    // Steps of overlapping replies are merged by time; the stable sort keeps the order of steps
    // due at the same moment.
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const Pending& a, const Pending& b) { return a.Due < b.Due; });
}

void FakeUnit::Run() {
    char buffer[256];
    for (;;) {
        int timeoutMs = -1;
        {
            std::unique_lock lock(mutex_);
            if (stop_)
                return;
            auto now = Clock::now();
            while (!pending_.empty() && pending_.front().Due <= now && !hungUp_) {
                Step step = pending_.front().What;
                pending_.pop_front();
                if (step.HangUp) {
                    CloseFarSide();
                    hungUp_ = true;
                    pending_.clear();
                    changed_.notify_all();
                    break;
                }
                // The master takes only what fits its buffer, so the rest is offered again after a
                // millisecond; any other failure gives the step up.
                std::size_t off = 0;
                while (off < step.Bytes.size()) {
                    ssize_t put = ::write(master_, step.Bytes.data() + off, step.Bytes.size() - off);
                    if (put > 0)
                        off += std::size_t(put);
                    else if (put < 0 && errno == EAGAIN)
                        ::poll(nullptr, 0, 1);
                    else
                        break;
                }
                lastSent_ = Clock::now();
            }
            if (!pending_.empty()) {
                // Rounded up, since 0.4 ms cut to 0 would make poll return at once, over and over,
                // until the step is due.
                auto wait = std::chrono::ceil<std::chrono::milliseconds>(pending_.front().Due - now).count();
                timeoutMs = int(std::max<long long>(wait, 0));
            }
        }
        // poll skips a negative descriptor, so after a hang-up only the wake pipe is watched.
        pollfd watch[2] = {{wake_[0], POLLIN, 0}, {hungUp_ ? -1 : master_, POLLIN, 0}};
        ::poll(watch, 2, timeoutMs);
        if (watch[0].revents & POLLIN)
            while (::read(wake_[0], buffer, sizeof buffer) > 0) {
            }
        if (watch[1].revents & POLLIN) {
            ssize_t got = ::read(master_, buffer, sizeof buffer);
            if (got > 0) {
                std::lock_guard lock(mutex_);
                auto now = Clock::now();
                for (ssize_t i = 0; i < got; ++i) {
                    char c = buffer[i];
                    raw_ += c;
                    // A read may end anywhere: "V?\rX" logs "V?" and keeps "X" in line_ for the
                    // next read. Commands from one read share one time.
                    if (c == '\r') {
                        Handle(line_, now);
                        line_.clear();
                    } else {
                        line_ += c;
                    }
                }
                // Also needed when no command was finished, because WaitForBytes counts single
                // bytes.
                changed_.notify_all();
            }
        }
    }
}

ScopedPortMap::ScopedPortMap() {
    char pattern[] = "/tmp/qm5-portmap-XXXXXX";
    if (!::mkdtemp(pattern))
        throw std::runtime_error("no temporary folder");
    root_ = pattern;
    // The old value is copied before setenv, which may invalidate the pointer. The flag tells a
    // variable that was unset from one that was empty.
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) {
        hadConfig_ = true;
        oldConfig_ = old;
    }
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    std::filesystem::create_directories(root_ + "/qm5-demo/ports");
}

ScopedPortMap::~ScopedPortMap() {
    if (hadConfig_)
        ::setenv("XDG_CONFIG_HOME", oldConfig_.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
    std::error_code ignored;
    // Removes the links themselves and does not follow them, so the devices stay.
    std::filesystem::remove_all(root_, ignored);
}

void ScopedPortMap::Link(unsigned comNumber, const std::string& device) {
    // create_symlink fails on a name that exists, so an earlier link goes first. Link(3,
    // "/dev/pts/5") leaves ports/com3 pointing to that device.
    Unlink(comNumber);
    std::filesystem::create_symlink(device, root_ + "/qm5-demo/ports/com" + std::to_string(comNumber));
}

void ScopedPortMap::Unlink(unsigned comNumber) {
    std::error_code ignored;
    std::filesystem::remove(root_ + "/qm5-demo/ports/com" + std::to_string(comNumber), ignored);
}

} // namespace rig
