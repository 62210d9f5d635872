// Watches a program's parameter file for changes made from outside: a thread
// waits on an inotify watch of the file's folder and an eventfd that stops it.
// A write that completes on the file (closed after writing, or a file renamed
// into its place), or a newer modification time set on it, calls the handler
// on the watcher's thread. Other files of the folder are ignored.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace dialogbase {

class CConfigWatcher {
public:
    CConfigWatcher() = default;
    ~CConfigWatcher();
    CConfigWatcher(const CConfigWatcher&) = delete;
    CConfigWatcher& operator=(const CConfigWatcher&) = delete;

    // False when the notification cannot be set up (nothing runs then).
    bool Start(const std::string& file, std::function<void()> onChange);
    // Stops and joins the thread.
    void Stop();
    bool Running() const { return thread_.joinable(); }

private:
    void Run();
    std::int64_t ModificationTime() const;

    std::string folder_;
    std::string name_;
    std::string file_;
    std::function<void()> onChange_;
    int inotifyFd_ = -1;
    int stopFd_ = -1;
    std::int64_t lastWrite_ = 0;  // nanoseconds
    std::thread thread_;
};

}  // namespace dialogbase
