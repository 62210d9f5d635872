// Test support: a child process of the same user that holds an exclusive
// whole-file lock (flock) on a file until the test ends it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace velkor::testing {

class LockHolder {
public:
    // The file is made where it is missing; Pid() is -1 when the lock could
    // not be taken.
    explicit LockHolder(const std::string& path) {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0 && flock(fd, LOCK_EX) == 0 && write(ready[1], "1", 1) == 1)
                pause();
            _exit(1);
        }
        close(ready[1]);
        char c = 0;
        if (pid_ > 0 && read(ready[0], &c, 1) != 1) {
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        close(ready[0]);
    }
    ~LockHolder() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

}  // namespace velkor::testing
