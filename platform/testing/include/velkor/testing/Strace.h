// Test support: strace, to hold a program inside one system call for as long
// as a test needs (its fault injection: `-e inject=flock:delay_enter=N`), so
// that a signal lands in a window that is otherwise a few instructions wide.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

extern char** environ;

namespace velkor::testing {

// strace's path when it is installed and may trace a child here (a container
// may forbid ptrace); empty otherwise.
inline std::string UsableStrace() {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/strace";
        start = end + 1;
        if (access(candidate.c_str(), X_OK) != 0)
            continue;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        char* argv[] = {const_cast<char*>(candidate.c_str()),
                        const_cast<char*>("-qq"),
                        const_cast<char*>("-o"),
                        const_cast<char*>("/dev/null"),
                        const_cast<char*>("true"),
                        nullptr};
        pid_t pid = -1;
        const bool spawned =
            posix_spawn(&pid, candidate.c_str(), &actions, nullptr, argv, environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        if (spawned && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
            WEXITSTATUS(status) == 0)
            return candidate;
    }
    return {};
}

// A process whose parent is `parent` (the program strace started), or -1.
inline pid_t ChildOf(pid_t parent) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return -1;
    pid_t found = -1;
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // "pid (name) state ppid ...": the name may hold blanks and ')'.
        const auto close = line.rfind(')');
        if (close == std::string::npos || close + 4 >= line.size())
            continue;
        if (std::atoi(line.c_str() + close + 4) == parent) {
            found = pid;
            break;
        }
    }
    closedir(proc);
    return found;
}

}  // namespace velkor::testing
