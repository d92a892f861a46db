#pragma once
// Programs of the build run by the tests as child processes, and the
// temporary folders they work in.
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "WholeFile.h"

extern char** environ;

namespace rig {

// A fresh folder under the system's temporary folder, removed with all it
// holds when dropped.
struct TempDir {
    std::filesystem::path Path;
    explicit TempDir(const char* prefix = "qm5-test") {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        Path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(Path, ignored);
    }
};

// A program with XDG_CONFIG_HOME (where the port map lives) set to `config`
// when given, and its standard output and error going to files when given
// (inherited otherwise). Killed when dropped while it still runs.
class ChildProcess {
public:
    ChildProcess(const std::string& program, std::vector<std::string> args,
                 const std::optional<std::filesystem::path>& config, const std::optional<std::filesystem::path>& out,
                 const std::optional<std::filesystem::path>& err) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (!config || std::strncmp(*e, "XDG_CONFIG_HOME=", 16) != 0)
                env.emplace_back(*e);
        if (config)
            env.push_back("XDG_CONFIG_HOME=" + config->string());
        args.insert(args.begin(), program);
        std::vector<char*> argv, envp;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        // Everything the child needs is made before the fork: it only opens,
        // duplicates and executes.
        const std::string outPath = out ? out->string() : std::string();
        const std::string errPath = err ? err->string() : std::string();
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // A test killed on its time limit takes its servers and
            // simulators with it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);
            if (out)
                ::dup2(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
            if (err)
                ::dup2(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t Pid() const { return pid_; }
    void Kill(int signal) { ::kill(pid_, signal); }
    // The exit status (128 + signal when killed) once it ended within
    // `limit`; -1 if it is still running.
    int Wait(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int raw = 0;
            if (::waitpid(pid_, &raw, WNOHANG) == pid_)
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            else if (std::chrono::steady_clock::now() > end)
                return -1;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return *status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

} // namespace rig
