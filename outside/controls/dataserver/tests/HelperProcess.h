// A client program of the tests (dsrv_client_helper) as a child process: one
// command line in, one answer line out.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// Starts the helper client program with its standard input and output joined to two pipes that
// this object keeps. Send writes one command line, ReadLine reads the answer up to its newline,
// and Wait reaps the child; Pid is -1 when a pipe or the spawn failed.
extern char** environ;

namespace velkor::controls {

class HelperProcess {
public:
    HelperProcess() {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        char* argv[] = {const_cast<char*>(DSRV_CLIENT_HELPER), nullptr};
        if (posix_spawn(&pid_, DSRV_CLIENT_HELPER, &actions, nullptr, argv, environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Dropping the parent's copies of the child's ends lets ReadLine see end of file once the
        // child exits.
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~HelperProcess() {
        if (to_ >= 0)
            close(to_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
        if (from_ >= 0)
            close(from_);
    }
    pid_t Pid() const { return pid_; }

    // Sends one command and returns the answer line ("" after 30 s).
    std::string Ask(const std::string& command) {
        return Send(command) ? ReadLine() : std::string();
    }
    bool Send(const std::string& command) {
        const std::string line = command + "\n";
        return write(to_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    std::string ReadLine() {
        std::string line;
        char c = 0;
        pollfd p{from_, POLLIN, 0};
        // Each byte waits at most 30000 ms; a timeout, an error or end of file returns the partial
        // line.
        while (poll(&p, 1, 30000) > 0 && read(from_, &c, 1) == 1) {
            if (c == '\n')
                return line;
            line += c;
        }
        return line;
    }
    int Wait() {
        int status = 0;
        // Clearing pid_ after a reap keeps the destructor from killing that id again; status stays
        // 0 when nothing was reaped.
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_)
            pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

}  // namespace velkor::controls
