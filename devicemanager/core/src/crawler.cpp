/*
 * Runs a background thread that polls the control's channel status at a fixed interval and, after
 * every ten polls, runs a crawl when enabled. A crawl clears the root's changed and present flags
 * under the factory lock. It then lets the nxxx crawler and then the standard crawler refresh the
 * tree, and purges it under the lock again. It fires finished_ only when something changed. The
 * destructor's stop request wakes any pending wait, so the thread ends without sitting out its
 * interval.
 */
#include <condition_variable>
#include <mutex>

#include "shared/DeviceManagerControls.h"
#include "velkor/platform/clock.h"
// Last: they open velkor::std.
#include "velkor/devicemanager/crawler.h"
#include "velkor/devicemanager/nxxx/crawler.h"
#include "velkor/devicemanager/std/crawler.h"

namespace velkor {

// Returns true when stop was requested and false when the full interval passed. The callback takes
// the mutex before notifying, so a stop cannot fall between the waiter's check and its wait.
bool sleep_or_stop(::std::stop_token stop, int ms) {
    ::std::mutex m;
    ::std::condition_variable cv;
    ::std::stop_callback wake(stop, [&] {
        ::std::lock_guard<::std::mutex> l(m);
        cv.notify_all();
    });
    ::std::unique_lock<::std::mutex> lock(m);
    return platform::Clock().WaitFor(cv, lock, ::std::chrono::milliseconds(ms),
                                     [&] { return stop.stop_requested(); });
}

crawler::crawler(::std::shared_ptr<factory> registry, close_request on_gone)
    : factory_(::std::move(registry)),
      std_(::std::make_shared<velkor::std::crawler>(factory_)),
      control_(&static_cast<velkor::std::crawler&>(*std_).control()),
      nxxx_(::std::make_shared<velkor::nxxx::crawler>(factory_)),
      on_gone_(::std::move(on_gone)),
      thread_([this](::std::stop_token stop) { run(stop); }) {}

crawler::~crawler() {
    thread_.request_stop();
    if (thread_.joinable())
        thread_.join();
}

void crawler::run(::std::stop_token stop) {
    while (!stop.stop_requested()) {
        for (int i = 0; i < 10; ++i) {
            if (sleep_or_stop(stop, check_interval_ms))
                return;
            ++checks_;
            // A status of -1 on channel 0 counts as the control gone and calls on_gone_ at every
            // such check, not once.
            if (control_->GetChannelStatus(0) != -1)
                seen_ = true;
            else if (on_gone_)
                on_gone_();
        }
        if (enabled.load())
            crawl(stop);
    }
}

int crawler::crawl() {
    return crawl(::std::stop_token{});
}

bool crawler::playback() const {
    return static_cast<const velkor::std::crawler&>(*std_).playback();
}

int crawler::crawl(::std::stop_token stop) {
    try {
        {
            const auto held = factory_->lock();
            factory_->root()->set_changed(false);
            factory_->root()->set_present(false);
        }
        auto& standard = static_cast<velkor::std::crawler&>(*std_);
        const bool was_playback = standard.playback();
        nxxx_->crawl(stop);
        standard.crawl(stop);
        // A playback beginning or ending changes what the window says.
        bool changed = standard.playback() != was_playback;
        {
            const auto held = factory_->lock();
            factory_->purge();
            changed = factory_->root()->changed() || changed;
        }
        ++crawls_;
        if (changed)
            finished_();
    } catch (const crawl_interrupted&) {
        // Objects added so far stay; the next crawl (if any) sorts out the rest.
    }
    return 0;
}

}  // namespace velkor
