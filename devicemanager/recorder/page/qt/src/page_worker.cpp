#include "velkor/devicemanager/recorder/page_worker.h"

#include <mutex>

namespace velkor::recorder {

struct page_worker::mailbox {
    std::mutex mutex;
    std::deque<std::function<void()>> calls;
};

page_worker::page_worker(QObject* parent) : QObject(parent), box_(std::make_shared<mailbox>()) {}

page_worker::~page_worker() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

bool page_worker::Run(work_fn work, bool queue, std::function<void()> on_start) {
    if (running_) {
        if (!queue)
            return false;
        pending_.push_back({std::move(work), std::move(on_start)});
        return true;
    }
    Start({std::move(work), std::move(on_start)});
    return true;
}

void page_worker::Start(job next) {
    running_ = true;
    if (next.on_start)
        next.on_start();
    if (thread_.joinable())
        thread_.join();  // it handed its result over already
    auto box = box_;
    post_fn post = [this, box](std::function<void()> call) {
        bool wake = false;
        {
            std::lock_guard lock(box->mutex);
            wake = box->calls.empty();  // else the pump under way takes it too
            box->calls.push_back(std::move(call));
        }
        if (!wake)
            return;
        QMetaObject::invokeMethod(
            this,
            [box] {
                for (;;) {
                    std::function<void()> call_now;
                    {
                        std::lock_guard lock(box->mutex);
                        if (box->calls.empty())
                            return;
                        call_now = std::move(box->calls.front());
                        box->calls.pop_front();
                    }
                    call_now();
                }
            },
            Qt::QueuedConnection);
    };
    thread_ = std::jthread([this, post, work = std::move(next.work)](std::stop_token stop) {
        std::function<void()> done = work(stop, post);
        post([this, done = std::move(done)] {
            running_ = false;
            if (done)
                done();
            Finished();
        });
    });
}

void page_worker::Finished() {
    if (running_)
        return;  // `done` started the next work itself
    if (!pending_.empty()) {
        job next = std::move(pending_.front());
        pending_.pop_front();
        Start(std::move(next));
        return;
    }
    if (on_idle)
        on_idle();
}

}  // namespace velkor::recorder
