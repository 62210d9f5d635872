/*
 * Runs a libevent loop on its own thread and lets other threads hand it work. Post queues a task
 * under the mutex and writes to an eventfd. OnWake, on the loop thread, drains the eventfd and
 * runs the queued tasks in order. Call wraps Post and blocks until the task has run, or runs it at
 * once when already on the loop thread. Start must come first, since Post and Call refuse work
 * while the loop is not running.
 */
#include "sim/netconv/SimEventLoop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>

namespace velkor::sim {

SimEventLoop::~SimEventLoop() {
    Stop();
}

int SimEventLoop::Start(std::string& error) {
    if (running_)
        return 0;
    base_ = event_base_new();
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (base_ != nullptr && wakeFd_ >= 0)
        wake_ = event_new(base_, wakeFd_, EV_READ | EV_PERSIST, OnWake, this);
    if (wake_ == nullptr || event_add(wake_, nullptr) != 0) {
        error = "event loop: " + std::string(std::strerror(errno));
        Stop();
        return -1;
    }
    running_ = true;
    // EVLOOP_NO_EXIT_ON_EMPTY keeps the loop alive even with no events registered, so it ends only
    // through the loopbreak posted by Stop.
    thread_ = std::thread([this] { event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY); });
    return 0;
}

void SimEventLoop::Stop() {
    bool wasRunning;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        wasRunning = running_;
    }
    if (wasRunning) {
        // The break is itself a queued task, so everything posted before it runs first.
        Post([this] { event_base_loopbreak(base_); });
        if (thread_.joinable())
            thread_.join();
        // Tasks posted after the loop broke run here, on the caller's thread, so no Call waiter is
        // left blocked.
        std::vector<std::function<void()>> rest;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            running_ = false;
            rest.swap(tasks_);
        }
        for (auto& task : rest)
            task();
    }
    if (wake_ != nullptr)
        event_free(wake_);
    wake_ = nullptr;
    if (base_ != nullptr)
        event_base_free(base_);
    base_ = nullptr;
    if (wakeFd_ >= 0)
        close(wakeFd_);
    wakeFd_ = -1;
}

// Returns false and drops the task when the loop is not running.
bool SimEventLoop::Post(std::function<void()> task) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!running_)
        return false;
    tasks_.push_back(std::move(task));
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof one);
    return true;
}

bool SimEventLoop::Call(const std::function<void()>& task) {
    if (OnLoopThread()) {
        task();
        return true;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    if (!Post([&] {
            task();
            std::lock_guard<std::mutex> guard(m);
            done = true;
            cv.notify_one();
        }))
        return false;
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
    return true;
}

void SimEventLoop::OnWake(evutil_socket_t fd, short, void* arg) {
    auto* self = static_cast<SimEventLoop*>(arg);
    std::uint64_t count;
    // The eventfd is non-blocking, so reading until read fails empties it however many writes
    // happened.
    while (read(fd, &count, sizeof count) > 0) {
    }
    // Swapping the queue out under the lock lets tasks post further tasks without deadlock; those
    // run on the next wake.
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> guard(self->mutex_);
        tasks.swap(self->tasks_);
    }
    for (auto& task : tasks)
        task();
}

}  // namespace velkor::sim
