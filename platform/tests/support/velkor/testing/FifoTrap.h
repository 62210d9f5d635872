// Test support: a FIFO put where a file is read or written, for code that must
// not wait on it. Code that waits on it anyway is freed after a generous limit
// (the trap opens and closes the writing end, so a reader sees an end of file,
// and holds the reading end open, so a writer's open returns and its small
// write fits the pipe), and the check fails instead of hanging the test.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace velkor::testing {

class FifoTrap {
public:
    explicit FifoTrap(std::string path) : path_(std::move(path)) {
        made_ = mkfifo(path_.c_str(), 0600) == 0;
    }
    ~FifoTrap() {
        if (made_)
            unlink(path_.c_str());
    }
    FifoTrap(const FifoTrap&) = delete;
    FifoTrap& operator=(const FifoTrap&) = delete;

    bool Made() const { return made_; }
    const std::string& Path() const { return path_; }

    // Runs `use` on a thread of its own; true when it returned by itself,
    // false when the trap had to free it from the FIFO.
    bool ReturnsByItself(const std::function<void()>& use,
                         std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::mutex mutex;
        std::condition_variable returned;
        bool done = false;
        std::thread user([&] {
            use();
            std::lock_guard lock(mutex);
            done = true;
            returned.notify_all();
        });
        std::unique_lock lock(mutex);
        const bool byItself = returned.wait_for(lock, limit, [&] { return done; });
        // A reader held in open() or read() gets a writer that leaves at once;
        // a writer held in open() gets a reader that stays until it returned
        // (one that left before the write would end the test by SIGPIPE).
        int heldReader = -1;
        while (!done) {
            lock.unlock();
            const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                close(fd);
            if (heldReader < 0)
                heldReader = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            lock.lock();
            returned.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; });
        }
        lock.unlock();
        user.join();
        if (heldReader >= 0)
            close(heldReader);
        return byItself;
    }

private:
    std::string path_;
    bool made_ = false;
};

}  // namespace velkor::testing
