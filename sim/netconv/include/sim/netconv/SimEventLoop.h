// A libevent loop on a thread of its own for the network simulators. Sockets
// made on the loop thread belong to the network namespace of the thread that
// started the loop.
#pragma once

#include <event2/event.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velkor::sim {

class SimEventLoop {
public:
    SimEventLoop() = default;
    ~SimEventLoop();
    SimEventLoop(const SimEventLoop&) = delete;
    SimEventLoop& operator=(const SimEventLoop&) = delete;

    // 0, or -1 with `error` set.
    int Start(std::string& error);
    // Runs the work already posted, then ends the thread. Idempotent.
    void Stop();

    event_base* Base() const { return base_; }
    bool OnLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

    // Runs `task` on the loop thread; false when the loop is not running.
    bool Post(std::function<void()> task);
    // Runs `task` on the loop thread and waits for it (at once on the loop thread).
    bool Call(const std::function<void()>& task);

private:
    static void OnWake(evutil_socket_t fd, short, void* arg);

    std::mutex mutex_;
    std::vector<std::function<void()>> tasks_;
    bool running_ = false;
    event_base* base_ = nullptr;
    event* wake_ = nullptr;
    int wakeFd_ = -1;
    std::thread thread_;
};

}  // namespace velkor::sim
