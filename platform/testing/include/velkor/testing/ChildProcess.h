// Test support: a program run as a child process, its stdout and stderr on one
// pipe that the test reads line by line, killed if the test ends first.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace velkor::testing {

class ChildProcess {
public:
    // How a program is started besides its arguments and environment.
    struct Options {
        // Standard output goes to this file (opened for writing, created or
        // cut) instead of the pipe; standard error stays on the pipe.
        std::string stdoutPath;
        // The program starts with these signals ignored, as `nohup` (SIGHUP)
        // or a shell's background job (SIGINT) starts one: a shell sets them
        // and replaces itself with the program.
        std::vector<int> ignored;
    };

    // `env` entries ("NAME=value") replace the test's own of the same name.
    ChildProcess(const std::string& program, std::vector<std::string> args,
                 const std::vector<std::string>& env = {})
        : ChildProcess(program, std::move(args), env, Options{}) {}
    ChildProcess(std::string program, std::vector<std::string> args,
                 const std::vector<std::string>& env, const Options& options) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (options.stdoutPath.empty())
            posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        else
            posix_spawn_file_actions_addopen(&actions, 1, options.stdoutPath.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        if (!options.ignored.empty()) {
            std::string traps = "trap ''";
            for (const int signal : options.ignored)
                traps += " " + std::to_string(signal);
            args.insert(args.begin(), program);
            args.insert(args.begin(), {"-c", traps + "; exec \"$0\" \"$@\""});
            program = "/bin/sh";
        }
        std::vector<std::string> environment = env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('=') + 1);
            bool replaced = false;
            for (const auto& mine : env)
                replaced = replaced || mine.rfind(name, 0) == 0;
            if (!replaced)
                environment.push_back(entry);
        }
        args.insert(args.begin(), program);
        std::vector<char*> argv, envp;
        for (auto& a : args)
            argv.push_back(a.data());
        for (auto& e : environment)
            envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
    }
    ~ChildProcess() {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }

    // The next line of output, waiting for it at most `ms`; empty at the end of
    // the output or when the wait runs out (TimedOut tells which).
    std::string ReadLine(int ms) {
        timedOut_ = false;
        for (;;) {
            if (const auto nl = all_.find('\n', next_); nl != std::string::npos) {
                std::string line = all_.substr(next_, nl - next_);
                next_ = nl + 1;
                return line;
            }
            if (eof_) {
                next_ = all_.size();
                return {};
            }
            if (!Take(ms)) {
                timedOut_ = true;
                return {};
            }
        }
    }
    bool TimedOut() const { return timedOut_; }
    // Reads lines until one contains `text`; false when the output ends or a
    // line is awaited longer than `ms` first.
    bool ReadUntil(const std::string& text, int ms = 30000) {
        for (;;) {
            const std::string line = ReadLine(ms);
            if (line.find(text) != std::string::npos)
                return true;
            if (line.empty() && (eof_ || timedOut_))
                return false;
        }
    }
    // ReadUntil that gives the line: the first that contains `text`, or empty.
    std::string ReadLineWith(const std::string& text, int ms = 30000) {
        for (;;) {
            std::string line = ReadLine(ms);
            if (line.find(text) != std::string::npos)
                return line;
            if (line.empty() && (eof_ || timedOut_))
                return {};
        }
    }
    // Everything the program wrote so far, read lines or not, the line it is
    // still writing too: what a failure's message shows. All of it once the
    // program has ended.
    const std::string& Output() const {
        while (Take(0)) {
        }
        return all_;
    }

    void Signal(int signal) {
        if (pid_ > 0 && !ended_)
            kill(pid_, signal);
    }
    // Stops the program (SIGSTOP) and waits, at most `limit`, until every one
    // of its threads has stopped: what the test does next the program does not
    // see before SIGCONT. False when it did not stop in time.
    bool Pause(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        Signal(SIGSTOP);
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!AllThreadsStopped()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // False once the program has ended (its status is then kept for Wait, and
    // what it wrote taken in). Waits for nothing.
    bool Running() {
        if (pid_ <= 0 || ended_)
            return false;
        if (waitpid(pid_, &status_, WNOHANG) != pid_)
            return true;
        ended_ = true;
        Output();
        return false;
    }
    // Waits for the program to end, at most `limit`: its exit status as Wait
    // gives it, or -1 when it still runs then.
    int WaitFor(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (Running()) {
            if (std::chrono::steady_clock::now() > end)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return Wait();
    }
    // Reads the rest of the output, then the exit status; 128 + signal number
    // for a program a signal ended.
    int Wait() {
        ReadToEnd();
        if (pid_ > 0 && !ended_) {
            waitpid(pid_, &status_, 0);
            ended_ = true;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }
    // Signals the program and waits for it.
    int Stop(int signal) {
        Signal(signal);
        return Wait();
    }

private:
    // Every thread's state in /proc is "stopped" (T, or t under a tracer).
    bool AllThreadsStopped() const {
        if (pid_ <= 0 || ended_)
            return false;
        std::error_code error;
        bool any = false;
        const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
        for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
            std::ifstream stat(task.path() / "stat");
            std::string line;
            std::getline(stat, line);
            // The state follows the command name, which may hold spaces and ')'.
            const auto name = line.rfind(')');
            if (name == std::string::npos || name + 2 >= line.size() ||
                (line[name + 2] != 'T' && line[name + 2] != 't'))
                return false;
            any = true;
        }
        return any && !error;
    }
    // Takes in one read of the pipe, waiting for it at most `ms`; false when
    // nothing came (or the output had ended before).
    bool Take(int ms) const {
        if (eof_ || out_ < 0)
            return false;
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return false;
        char buf[4096];
        const ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0)
            eof_ = true;
        else
            all_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    // The output up to its end: a minute at most without a new line, as a
    // child the program started may keep the pipe open.
    void ReadToEnd() {
        while (!eof_ && out_ >= 0) {
            ReadLine(60000);
            if (timedOut_)
                break;
        }
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = 0;
    bool ended_ = false;
    mutable bool eof_ = false;
    bool timedOut_ = false;
    // Everything read from the pipe; ReadLine hands out its lines from next_.
    mutable std::string all_;
    std::size_t next_ = 0;
};

}  // namespace velkor::testing
