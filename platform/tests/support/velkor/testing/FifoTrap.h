// Test support: a FIFO put where a file is read, for readers that must refuse
// it without waiting. A reader that waits on it anyway is freed after a
// generous limit (the trap opens and closes the writing end, so the reader
// sees an end of file), and the check fails instead of hanging the test.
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

    // Runs `read` on a thread of its own; true when it returned by itself,
    // false when the trap had to free it from the FIFO.
    bool ReturnsByItself(const std::function<void()>& read,
                         std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::mutex mutex;
        std::condition_variable returned;
        bool done = false;
        std::thread reader([&] {
            read();
            std::lock_guard lock(mutex);
            done = true;
            returned.notify_all();
        });
        std::unique_lock lock(mutex);
        const bool byItself = returned.wait_for(lock, limit, [&] { return done; });
        // A reader held in open() or read() gets a writer that leaves at once.
        while (!done) {
            lock.unlock();
            const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                close(fd);
            lock.lock();
            returned.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; });
        }
        lock.unlock();
        reader.join();
        return byItself;
    }

private:
    std::string path_;
    bool made_ = false;
};

}  // namespace velkor::testing
