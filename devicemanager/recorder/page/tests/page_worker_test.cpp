// The recorder page's worker: work runs off the owner's thread one at a time,
// its results and steps come back to the owner's thread in order, requests
// made meanwhile wait (or are dropped when they ask to be), and destroying
// the worker stops the work under way, or leaves a work that does not stop
// to end by itself without waiting for it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "velkor/devicemanager/recorder/page_worker.h"

namespace {

using velkor::recorder::page_worker;

QCoreApplication& App() {
    static int argc = 1;
    static char name[] = "page_worker_tests";
    static char* argv[] = {name, nullptr};
    static auto* app = new QCoreApplication(argc, argv);
    return *app;
}

template <class Pred>
bool WaitFor(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

// A gate a work waits at until the test opens it (or the work is stopped).
struct Gate {
    std::mutex mutex;
    std::condition_variable_any cv;
    bool open = false;
    bool waiting = false;
    bool Wait(std::stop_token stop) {
        std::unique_lock lock(mutex);
        waiting = true;
        return cv.wait(lock, stop, [&] { return open; });
    }
    void Open() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
    bool Waiting() {
        std::lock_guard lock(mutex);
        return waiting;
    }
};

TEST(RecorderPageWorker, RunsOneAtATimeAndHandsResultsBackInOrder) {
    App();
    const auto owner = std::this_thread::get_id();
    page_worker worker;
    int idle = 0;
    worker.on_idle = [&] { ++idle; };
    Gate gate;
    std::vector<std::string> seen;
    std::atomic<int> running{0};
    std::atomic<int> overlap{0};
    auto job = [&](std::string name, bool wait) {
        return [&, name, wait](std::stop_token stop,
                               const page_worker::post_fn&) -> std::function<void()> {
            if (++running > 1)
                ++overlap;
            EXPECT_NE(std::this_thread::get_id(), owner);
            if (wait)
                gate.Wait(stop);
            --running;
            return [&, name] {
                EXPECT_EQ(std::this_thread::get_id(), owner);
                seen.push_back(name);
            };
        };
    };
    int started = 0;
    ASSERT_TRUE(worker.Run(job("first", true), true, [&] { ++started; }));
    ASSERT_TRUE(WaitFor([&] { return gate.Waiting(); }));
    EXPECT_TRUE(worker.Running());
    EXPECT_TRUE(worker.Run(job("second", false), true, [&] { ++started; }));
    EXPECT_FALSE(worker.Run(job("dropped", false), false));  // a clock read, say
    EXPECT_TRUE(worker.Run(job("third", false)));
    EXPECT_EQ(worker.Pending(), 2u);
    EXPECT_EQ(started, 1);
    gate.Open();
    ASSERT_TRUE(WaitFor([&] { return !worker.Running() && worker.Pending() == 0; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(started, 2);
    EXPECT_EQ(overlap, 0);
    EXPECT_EQ(idle, 1);
}

TEST(RecorderPageWorker, StepsArriveInOrderBeforeTheResult) {
    App();
    page_worker worker;
    std::vector<int> steps;
    bool done = false;
    bool done_after_steps = false;
    constexpr int kSteps = 20000;  // as a 10 MB transfer in 504-byte chunks
    worker.Run([&](std::stop_token, const page_worker::post_fn& post) -> std::function<void()> {
        for (int i = 0; i < kSteps; ++i)
            post([&steps, i] { steps.push_back(i); });
        return [&] {
            done = true;
            done_after_steps = steps.size() == kSteps;
        };
    });
    ASSERT_TRUE(WaitFor([&] { return done; }));
    EXPECT_TRUE(done_after_steps);
    ASSERT_EQ(steps.size(), static_cast<std::size_t>(kSteps));
    for (int i = 0; i < kSteps; ++i)
        ASSERT_EQ(steps[static_cast<std::size_t>(i)], i);
}

TEST(RecorderPageWorker, DestroyingTheWorkerStopsTheWorkUnderWay) {
    App();
    Gate gate;
    bool delivered = false;
    std::atomic<bool> stopped{false};
    {
        page_worker worker;
        worker.Run([&](std::stop_token stop, const page_worker::post_fn&) -> std::function<void()> {
            stopped = !gate.Wait(stop);
            return [&] { delivered = true; };
        });
        ASSERT_TRUE(WaitFor([&] { return gate.Waiting(); }));
    }  // joins: the stop ends the wait
    EXPECT_TRUE(stopped);
    QCoreApplication::processEvents();
    EXPECT_FALSE(delivered);  // nobody is left to hand it to
}

// An exchange that waits out a road's reply limit does not see the stop: the
// owner goes on at once, and nothing the work hands over afterwards arrives.
TEST(RecorderPageWorker, AWorkThatDoesNotStopIsLeftToEndAndHandsNothingBack) {
    App();
    struct shared {
        Gate gate;
        std::atomic<bool> returning{false};
        std::atomic<bool> stop_seen{false};
    };
    auto state = std::make_shared<shared>();
    bool stepped = false;
    bool delivered = false;
    auto worker = std::make_unique<page_worker>();
    worker->Run(
        [state, &stepped, &delivered](std::stop_token stop,
                                      const page_worker::post_fn& post) -> std::function<void()> {
            state->gate.Wait({});  // deaf to the stop
            state->stop_seen = stop.stop_requested();
            post([&stepped] { stepped = true; });
            state->returning = true;
            return [&delivered] { delivered = true; };
        });
    ASSERT_TRUE(WaitFor([&] { return state->gate.Waiting(); }));
    EXPECT_FALSE(worker->Shutdown(std::chrono::milliseconds(20)));
    EXPECT_FALSE(worker->Running());
    worker.reset();
    state->gate.Open();
    ASSERT_TRUE(WaitFor([&] { return state->returning.load(); }));
    EXPECT_TRUE(state->stop_seen);
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_FALSE(stepped);
    EXPECT_FALSE(delivered);
}

}  // namespace
