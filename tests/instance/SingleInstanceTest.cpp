// The single-instance guard, exercised with real processes of the probe, each
// test in a runtime directory of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Runs copies of a program as child processes and judges them from outside, by the words they
// print, their exit codes and the files in the runtime directory. A Probe owns one child and its
// pipes; a RawClient talks to the socket directly, to send what a real second copy would not. The
// fixture gives each test fresh directories and the usual path: start a first copy, wait for its
// READY, then start a second and expect FOUND there and SHOW from the first. That order matters,
// because a second copy started before publishing ends without a word. Progress is awaited by
// polling against a deadline, so a hang becomes a failed expectation.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Generous: the machine may be loaded; a pass never waits this long.
constexpr milliseconds kDeadline{15000};

// Cut off at zero because poll() takes a negative timeout as "wait for ever". Less than a whole
// millisecond left also counts as zero.
int MillisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `condition`, polling, until `deadline`.
bool WaitUntil(const std::function<bool()>& condition, milliseconds timeout = kDeadline) {
    const auto deadline = Clock::now() + timeout;
    // The condition is tried before the clock is looked at, so it is checked at least once even
    // with a timeout of zero.
    while (!condition()) {
        if (MillisecondsLeft(deadline) == 0)
            return false;
        ::poll(nullptr, 0, 10);
    }
    return true;
}

// Whether `variable` ("NAME=value") sets one of `names`.
bool Sets(const std::string& variable, const std::vector<std::string>& names) {
    // The "=" belongs to the comparison: "TMPDIR" must match "TMPDIR=/x" but not "TMPDIR_OLD=/x".
    // Searching backwards from position 0 can match at the start only.
    for (const std::string& name : names)
        if (variable.rfind(name + "=", 0) == 0)
            return true;
    return false;
}

// One run of the probe (or of the program itself) with pipes on its stdin and
// stdout; the program's standard error goes to the same pipe.
class Probe {
public:
    // `environment` replaces XDG_RUNTIME_DIR and TMPDIR of the test's own; an
    // entry without '=' removes that variable.
    Probe(const std::vector<std::string>& environment, const std::vector<std::string>& arguments = {},
          const std::string& program = QM5_INSTANCE_PROBE) {
        // These two are dropped even if the caller names neither, so that a copy cannot meet one
        // running in the tester's own session.
        std::vector<std::string> removed{"XDG_RUNTIME_DIR", "TMPDIR"};
        for (const std::string& variable : environment)
            if (variable.find('=') == std::string::npos)
                removed.push_back(variable);
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry)
            if (!Sets(*entry, removed))
                env.push_back(*entry);
        for (const std::string& variable : environment)
            if (variable.find('=') != std::string::npos)
                env.push_back(variable);
        const bool isProbe = program == QM5_INSTANCE_PROBE;
        std::vector<std::string> args{program};
        args.insert(args.end(), arguments.begin(), arguments.end());
        // The pointers lead into env and args, so neither may change before execve. Building them
        // ahead of the fork leaves the child only descriptor and exec calls to make.
        std::vector<char*> envp = Pointers(env);
        std::vector<char*> argv = Pointers(args);

        int in[2];
        int out[2];
        // Close-on-exec keeps these ends out of other probes started meanwhile. A stray copy of
        // the write end of stdin would keep this probe from seeing its input close. The copies
        // that dup2 makes below do not carry the flag and survive the exec.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) {
            for (int fd : {in[0], in[1], out[0], out[1]})
                ::close(fd);
            throw std::runtime_error("fork");
        }
        // The child leaves by execve or _exit, so it runs none of the test's destructors or exit
        // handlers. A program that cannot be started shows up as exit code 127.
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            // The probe's standard error stays out of the pipe, since tests compare its output
            // exactly, for example with "FOUND\n".
            if (!isProbe)
                ::dup2(out[1], STDERR_FILENO);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        // Made non-blocking next, because Drain reads until nothing is left and would otherwise
        // hang on a copy that is alive but silent.
        stdout_ = out[0];
        ::fcntl(stdout_, F_SETFL, O_NONBLOCK);
    }

    // A child not yet reaped is killed, which also works on a stopped one, and then reaped so that
    // no zombie stays. Once status_ is set the pid may belong to another process and must not be
    // signalled.
    ~Probe() {
        CloseStdin();
        if (!status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(stdout_);
    }

    // A copy would close the same descriptors and kill the same child a second time.
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    pid_t Pid() const { return pid_; }

    // How often `word` stands on a line of its own in the output so far.
    int Count(const std::string& word) {
        Drain();
        int count = 0;
        // The search resumes at the newline just matched, so neighbouring lines both count: in
        // "SHOW\nSHOW\n" the hits are at 0 and 5, giving 2. In "SHOWSHOW\n" the only hit is at 4,
        // after a "W", and is not counted.
        for (std::size_t pos = 0; (pos = output_.find(word + "\n", pos)) != std::string::npos; pos += word.size())
            if (pos == 0 || output_[pos - 1] == '\n')
                ++count;
        return count;
    }

    bool WaitFor(const std::string& word, int times = 1) {
        // The end of the child stops the wait early instead of using up the deadline. The second
        // Count picks up what was written between the last read and that end.
        return WaitUntil([&] { return Count(word) >= times || Exited(); }) && Count(word) >= times;
    }

    // The text needs its own newline, as the probe acts on complete lines only.
    void Send(const std::string& text) {
        [[maybe_unused]] const ssize_t written = ::write(stdin_, text.data(), text.size());
    }

    // Asks the probe to end, the way the program's window closes.
    void CloseStdin() {
        if (stdin_ >= 0)
            ::close(stdin_);
        // The destructor closes again, and by then the number may stand for another descriptor.
        stdin_ = -1;
    }

    bool Exited() {
        if (status_)
            return true;
        // waitpid hands out a child's status once, so it is kept in status_ and later calls answer
        // from there. A stopped child still counts as running, because WUNTRACED is not asked for.
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
            status_ = status;
        return status_.has_value();
    }

    // The exit code, or -1 for a death by signal or no end within the deadline.
    int ExitCode(milliseconds timeout = kDeadline) {
        if (!WaitUntil([&] { return Exited(); }, timeout))
            return -1;
        // The wait above succeeded, so status_ holds a value here.
        return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
    }

    // Gives everything printed since the start, not just what is new since the last call.
    std::string Output() {
        Drain();
        return output_;
    }

private:
    // The result points into `strings`, which must outlive it unchanged. execve finds the end of
    // each list by the closing null pointer.
    static std::vector<char*> Pointers(std::vector<std::string>& strings) {
        std::vector<char*> pointers;
        for (auto& s : strings)
            pointers.push_back(s.data());
        pointers.push_back(nullptr);
        return pointers;
    }

    void Drain() {
        char buffer[256];
        ssize_t count;
        // Both ends of the loop are normal: 0 once the writers have closed the pipe, -1 while it
        // is merely empty.
        while ((count = ::read(stdout_, buffer, sizeof(buffer))) > 0)
            output_.append(buffer, static_cast<std::size_t>(count));
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string output_;
    // The raw wait status, to be read with the W macros; empty until the child has been reaped.
    std::optional<int> status_;
};

// A connection to the running copy's socket that behaves unlike a second copy.
class RawClient {
public:
    explicit RawClient(const fs::path& socketPath) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts zeroed and its last byte is left alone, so the path is
        // null-terminated whatever its length.
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
        // Connects while the socket still blocks, so that a full backlog means waiting and the
        // result is final.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return connected_; }

    // Sends what the peer takes without waiting; the rest is dropped.
    void Send(const std::string& data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            // MSG_NOSIGNAL turns a peer that hung up in the middle of a long message into an error
            // return; SIGPIPE would end the whole test run.
            const ssize_t count = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (count <= 0)
                return;
            sent += static_cast<std::size_t>(count);
        }
    }

    // Closes one direction only: the running copy sees the end of the message, while this side can
    // still watch for the hang-up.
    void EndSending() { ::shutdown(fd_, SHUT_WR); }

    // True once the running copy has closed the connection; it never answers.
    bool WaitForHangUp() {
        // Set once for the whole loop, so that interrupted or empty reads do not extend the wait.
        const auto deadline = Clock::now() + kDeadline;
        for (;;) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, MillisecondsLeft(deadline)) <= 0)
                return false;
            char buffer[64];
            const ssize_t count = ::recv(fd_, buffer, sizeof(buffer), 0);
            // Besides an orderly close, an error such as a reset counts as a hang-up; a Unix
            // socket closed with unread data can report one. EAGAIN and EINTR say nothing about
            // the peer and lead to another poll.
            if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR))
                return true;
            if (count > 0)
                return false;
        }
    }

private:
    int fd_;
    bool connected_ = false;
};

// root_ is the parent of everything a test creates. runtime_ lies inside it and serves as
// XDG_RUNTIME_DIR, while the fallback directory appears beside it when a copy has to make one.
class SingleInstance : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X in place, so `pattern` holds the real path only after the
        // call.
        std::string pattern = (fs::temp_directory_path() / "qm5-instance-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        runtime_ = root_ / "run";
        ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
    }

    void TearDown() override {
        // With an error code, remove_all reports a failed cleanup there instead of throwing.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    std::vector<std::string> RuntimeEnvironment() const { return {"XDG_RUNTIME_DIR=" + runtime_.string()}; }
    // No runtime directory: the private one is made under TMPDIR.
    std::vector<std::string> FallbackEnvironment() const { return {"TMPDIR=" + root_.string()}; }
    // Must match the name the guard itself forms: for user id 1000 it is "qm5-demo-1000" under
    // TMPDIR.
    fs::path FallbackDirectory() const { return root_ / ("qm5-demo-" + std::to_string(::geteuid())); }
    fs::path SocketPath() const { return runtime_ / "QM5_Demo.socket"; }

    std::unique_ptr<Probe> StartFirst(const std::vector<std::string>& environment) {
        auto probe = std::make_unique<Probe>(environment);
        EXPECT_TRUE(probe->WaitFor("READY")) << probe->Output();
        // READY alone does not prove success, since the probe prints it after a failed publish
        // too. UNPUBLISHED would come before it and so is already in the output by now.
        EXPECT_EQ(probe->Count("UNPUBLISHED"), 0);
        return probe;
    }

    // A second copy that finds the first, asks it to show itself and ends with 1.
    static void ExpectSecondCopyShows(Probe& first, const std::vector<std::string>& environment) {
        // Counting from the present number lets a test call this repeatedly on the same first
        // copy.
        const int shownBefore = first.Count("SHOW");
        Probe second(environment);
        EXPECT_EQ(second.ExitCode(), 1);
        EXPECT_EQ(second.Output(), "FOUND\n");
        // Waited for, because the first copy handles the request in its own event loop, perhaps
        // after the second has ended.
        EXPECT_TRUE(first.WaitFor("SHOW", shownBefore + 1)) << first.Output();
    }

    fs::path root_;
    fs::path runtime_;
};

TEST_F(SingleInstance, SecondCopyShowsTheFirstAndEndsUntilTheFirstHasQuit) {
    auto first = StartFirst(RuntimeEnvironment());
    ExpectSecondCopyShows(*first, RuntimeEnvironment());
    ExpectSecondCopyShows(*first, RuntimeEnvironment());
    EXPECT_EQ(first->Count("SHOW"), 2);

    first->CloseStdin();
    EXPECT_EQ(first->ExitCode(), 0);
    // A copy that quits takes its socket file with it, unlike one that is killed.
    EXPECT_FALSE(fs::exists(SocketPath()));

    auto next = StartFirst(RuntimeEnvironment());
    ExpectSecondCopyShows(*next, RuntimeEnvironment());
}

// The program itself as the second copy: its box (recorded instead of shown)
// or, without a display, a line on standard error; the first copy is asked to
// come to the front either way, and the second ends with 1.
TEST_F(SingleInstance, ProgramAsSecondCopyTellsTheUserShowsTheFirstAndEndsWithOne) {
    const std::string alreadyRunning = "QM5_Demoはすでに起動しています";
    auto first = StartFirst(RuntimeEnvironment());
    const fs::path boxes = root_ / "boxes";
    struct Case {
        const char* what;
        std::vector<std::string> environment;
        bool boxShown;
    } cases[] = {
        {"with a display", {"QT_QPA_PLATFORM=offscreen", "QM5_MESSAGE_BOX_LOG=" + boxes.string()}, true},
        {"no display named", {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}, false},
        {"an X display nobody serves", {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY=:97"}, false},
    };
    // Runs on across the cases because they share one first copy: the third case waits for the
    // third SHOW.
    int shown = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> environment = RuntimeEnvironment();
        environment.insert(environment.end(), c.environment.begin(), c.environment.end());
        Probe second(environment, {}, QM5_DEMO);
        EXPECT_EQ(second.ExitCode(), 1) << second.Output();
        EXPECT_TRUE(first->WaitFor("SHOW", ++shown)) << first->Output();
        if (c.boxShown) {
            std::string text;
            if (std::FILE* file = std::fopen(boxes.c_str(), "r")) {
                char buffer[256];
                text.append(buffer, std::fread(buffer, 1, sizeof(buffer), file));
                std::fclose(file);
            }
            // Compares the whole log, so a second box would fail as well. A missing file leaves
            // the text empty and fails too.
            EXPECT_EQ(text, "QM5_Demo\t" + alreadyRunning + "\n");
        } else {
            // Searched for, not compared, since the pipe also carries whatever else goes to
            // standard error.
            EXPECT_NE(second.Output().find(alreadyRunning), std::string::npos) << second.Output();
        }
    }
}

TEST_F(SingleInstance, ProgramWithoutADisplayEndsWithOneClearLine) {
    std::vector<std::string> environment = RuntimeEnvironment();
    environment.insert(environment.end(), {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"});
    Probe program(environment, {}, QM5_DEMO);
    // No first copy runs here, so 1 would be wrong as well; an abort is a death by signal and
    // would give -1.
    EXPECT_EQ(program.ExitCode(), 2) << "a clear failure, not an abort";
    const std::string output = program.Output();
    EXPECT_NE(output.find("no display"), std::string::npos) << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
}

TEST_F(SingleInstance, CopyStartedAfterTheFirstWasKilledRunsAndPublishes) {
    auto first = StartFirst(RuntimeEnvironment());
    ::kill(first->Pid(), SIGKILL);
    // Also waits until the killed copy is gone, so that the next one meets only its leftover
    // files.
    EXPECT_EQ(first->ExitCode(), -1);
    ASSERT_TRUE(fs::is_socket(fs::symlink_status(SocketPath()))) << "the killed copy leaves its socket file";
    ASSERT_TRUE(fs::exists(runtime_ / "QM5_Demo.lock"));

    auto next = StartFirst(RuntimeEnvironment());
    ExpectSecondCopyShows(*next, RuntimeEnvironment());
}

TEST_F(SingleInstance, TenCopiesStartedTogetherLeaveExactlyOneRunning) {
    std::vector<std::unique_ptr<Probe>> probes;
    for (int i = 0; i < 10; ++i)
        probes.push_back(std::make_unique<Probe>(RuntimeEnvironment()));

    int running = 0;
    int endedWithOne = 0;
    for (auto& probe : probes) {
        // The copies race from the start, so any of them may win. Only exit codes are judged
        // afterwards: whether a loser prints FOUND depends on whether the winner had published by
        // then.
        ASSERT_TRUE(WaitUntil([&] { return probe->Exited() || probe->Count("READY") > 0; }));
        if (probe->Exited())
            endedWithOne += probe->ExitCode() == 1;
        else
            ++running;
    }
    EXPECT_EQ(running, 1);
    EXPECT_EQ(endedWithOne, 9);

    for (auto& probe : probes) {
        if (!probe->Exited()) {
            probe->CloseStdin();
            EXPECT_EQ(probe->ExitCode(), 0);
        }
    }
}

// Covers the gap between claiming the marker and publishing. The second copy learns that another
// runs but cannot find it, so it returns 1 without printing FOUND.
TEST_F(SingleInstance, SecondCopyEndsSilentlyWhileTheFirstHasNotPublished) {
    Probe first(RuntimeEnvironment(), {"--publish-on-request"});
    ASSERT_TRUE(first.WaitFor("HELD"));

    Probe second(RuntimeEnvironment());
    EXPECT_EQ(second.ExitCode(), 1);
    EXPECT_EQ(second.Output(), "");

    first.Send("publish\n");
    ASSERT_TRUE(first.WaitFor("READY"));
    EXPECT_EQ(first.Count("UNPUBLISHED"), 0);
    ExpectSecondCopyShows(first, RuntimeEnvironment());
}

TEST_F(SingleInstance, StoppedFirstCopyDoesNotHangTheSecond) {
    auto first = StartFirst(RuntimeEnvironment());
    ::kill(first->Pid(), SIGSTOP);
    {
        // The kernel can queue a connection for a stopped listener, so the first copy is still
        // found. Its SHOW is expected only after SIGCONT; a second copy that waited for it would
        // run into the deadline and give -1.
        Probe second(RuntimeEnvironment());
        EXPECT_EQ(second.ExitCode(), 1);
        EXPECT_EQ(second.Output(), "FOUND\n");
    }
    ::kill(first->Pid(), SIGCONT);
    EXPECT_TRUE(first->WaitFor("SHOW"));
}

TEST_F(SingleInstance, FirstCopyIgnoresAnythingButTheRequestAndKeepsServing) {
    auto first = StartFirst(RuntimeEnvironment());
    // Near misses of the request line: cut short, extended, wrong case, padded, without its
    // newline, and 1 << 20 = 1048576 bytes of filler. The entry with a leading null byte needs its
    // explicit length of 6, or the string would be empty.
    const std::vector<std::string> messages{
        "",
        "\n",
        "HELLO\n",
        "SHO\n",
        "SHOWX\n",
        "show\n",
        " SHOW\n",
        std::string("\0SHOW\n", 6),
        "SHOW",
        "SHOW\r\n",
        "SHOWSHOW\n",
        std::string(100, 'A') + "SHOW\n",
        std::string(1 << 20, 'x'),
        "\xff\xfe\n",
    };
    for (const std::string& message : messages) {
        RawClient client(SocketPath());
        ASSERT_TRUE(client.Connected());
        client.Send(message);
        client.EndSending();
        EXPECT_TRUE(client.WaitForHangUp()) << "message of " << message.size() << " bytes";
    }
    EXPECT_EQ(first->Count("SHOW"), 0);
    ExpectSecondCopyShows(*first, RuntimeEnvironment());
    // Still one in all, so none of the messages above took effect late.
    EXPECT_EQ(first->Count("SHOW"), 1);
}

TEST_F(SingleInstance, SlowClientsDoNotKeepTheFirstCopyFromServing) {
    auto first = StartFirst(RuntimeEnvironment());
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(std::make_unique<RawClient>(SocketPath()));
        ASSERT_TRUE(idle.back()->Connected());
        // Ten connections stay silent and ten stop after "SHO". None ends its sending, so the
        // running copy has to give up on them by itself.
        idle.back()->Send(i % 2 ? "SHO" : "");
    }
    ExpectSecondCopyShows(*first, RuntimeEnvironment());
    for (auto& client : idle)
        EXPECT_TRUE(client->WaitForHangUp());
    EXPECT_EQ(first->Count("SHOW"), 1);
}

TEST_F(SingleInstance, RequestOfAnotherUserIsIgnored) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    auto first = StartFirst(RuntimeEnvironment());
    // Let the other user reach the socket at all, so that only the running
    // copy's own check stands in the way.
    ASSERT_EQ(::chmod(root_.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(runtime_.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(SocketPath().c_str(), 0666), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because the process may no longer change it after giving up root.
        // The exit codes 2, 3 and 4 tell the parent which step failed.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        RawClient client(SocketPath());
        if (!client.Connected())
            ::_exit(3);
        client.Send("SHOW\n");
        ::_exit(client.WaitForHangUp() ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    // The second copy must find this directory private again; the test with mode 0755 shows an
    // open one being passed over for the fallback.
    ASSERT_EQ(::chmod(runtime_.c_str(), 0700), 0);
    ExpectSecondCopyShows(*first, RuntimeEnvironment());
    EXPECT_EQ(first->Count("SHOW"), 1);
}

TEST_F(SingleInstance, WithoutRuntimeDirectoryUsesAPrivateDirectory) {
    auto first = StartFirst(FallbackEnvironment());
    struct stat st {};
    ASSERT_EQ(::lstat(FallbackDirectory().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type but keeps the set-id and sticky bits, so those must be clear
    // too. lstat would report a symlink as itself.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(::lstat((FallbackDirectory() / "QM5_Demo.socket").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::lstat((FallbackDirectory() / "QM5_Demo.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ExpectSecondCopyShows(*first, FallbackEnvironment());
}

TEST_F(SingleInstance, UnusableRuntimeDirectoryFallsBackToThePrivateDirectory) {
    ASSERT_EQ(::chmod(runtime_.c_str(), 0755), 0);
    std::vector<std::string> environment = RuntimeEnvironment();
    environment.push_back("TMPDIR=" + root_.string());

    auto first = StartFirst(environment);
    // The refused directory must stay untouched, without even a lock file.
    EXPECT_TRUE(fs::is_empty(runtime_));
    EXPECT_TRUE(fs::exists(FallbackDirectory() / "QM5_Demo.lock"));
    // Both copies have to settle on the same fallback, or they would not meet.
    ExpectSecondCopyShows(*first, environment);
}

// A private directory that is not safe is refused: no marker is made and
// every copy runs unguarded, as when the marker cannot be made at all.
TEST_F(SingleInstance, UnsafePrivateDirectoryIsRefused) {
    enum class EntryKind { Directory, Symlink, File };
    struct DirectoryCase {
        const char* name;
        EntryKind kind;
        mode_t mode = 0700;
        uid_t owner = ::geteuid();
    };
    const std::vector<DirectoryCase> cases{
        {"open to others", EntryKind::Directory, 0755},
        {"open to the group", EntryKind::Directory, 0770},
        {"owned by another user", EntryKind::Directory, 0700, 65534},
        {"symlink to a private directory", EntryKind::Symlink},
        {"regular file", EntryKind::File},
    };
    // The symlink's target is private itself, so the link is the only ground for refusal; it must
    // also stay empty.
    const fs::path elsewhere = root_ / "elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    const fs::path directory = FallbackDirectory();

    for (const DirectoryCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner != ::geteuid() && ::geteuid() != 0)
            continue; // only root can hand a directory to another user
        std::error_code ignored;
        // Clears the previous case's entry; for a symlink this removes the link and not its
        // target.
        fs::remove_all(directory, ignored);
        switch (c.kind) {
        case EntryKind::Directory:
            ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
            // mkdir's mode is narrowed by the umask, so chmod sets the exact bits, such as 0770.
            ASSERT_EQ(::chmod(directory.c_str(), c.mode), 0);
            ASSERT_EQ(::chown(directory.c_str(), c.owner, c.owner), 0);
            break;
        case EntryKind::Symlink:
            fs::create_directory_symlink(elsewhere, directory);
            break;
        case EntryKind::File:
            // If open fails it returns -1, closing that fails too, and the assertion catches both.
            ASSERT_EQ(::close(::open(directory.c_str(), O_CREAT | O_WRONLY, 0700)), 0);
            break;
        }

        Probe first(FallbackEnvironment());
        Probe second(FallbackEnvironment());
        for (Probe* probe : {&first, &second}) {
            EXPECT_TRUE(probe->WaitFor("READY"));
            // READY is the last word of the start, so the output is complete here. Both copies
            // printing it shows that neither took the other for a running one.
            EXPECT_EQ(probe->Output(), "UNPUBLISHED\nREADY\n");
        }
        EXPECT_TRUE(fs::is_empty(elsewhere));
        if (c.kind == EntryKind::Directory) {
            EXPECT_TRUE(fs::is_empty(directory));
        }
    }
}

} // namespace
