// Test support: a program run as a child process, its stdout and stderr on one
// pipe that the test reads line by line, killed if the test ends first.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace velkor::testing {

class ChildProcess {
public:
    // `env` entries ("NAME=value") replace the test's own of the same name.
    ChildProcess(const std::string& program, std::vector<std::string> args,
                 const std::vector<std::string>& env = {}) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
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
        if (pid_ > 0) {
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
            if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                all_ += line + "\n";
                return line;
            }
            if (eof_) {
                all_ += std::exchange(pending_, {});
                return {};
            }
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0) {
                timedOut_ = true;
                return {};
            }
            char buf[512];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0)
                eof_ = true;
            else
                pending_.append(buf, static_cast<std::size_t>(n));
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
    // Everything read so far; all of it once Wait has returned.
    const std::string& Output() const { return all_; }

    void Signal(int signal) { kill(pid_, signal); }
    // Reads the rest of the output, then the exit status; 128 + signal number
    // for a program a signal ended.
    int Wait() {
        while (!eof_) {
            ReadLine(60000);
            if (timedOut_)
                break;
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Signals the program and waits for it.
    int Stop(int signal) {
        Signal(signal);
        return Wait();
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool eof_ = false;
    bool timedOut_ = false;
    std::string pending_;
    std::string all_;
};

}  // namespace velkor::testing
