#include "velkor/devicemanager/recorder/page_worker.h"

#include <QCoreApplication>
#include <QEvent>

#include <mutex>

namespace velkor::recorder {

namespace {
QEvent::Type PumpEvent() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}
}  // namespace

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
        // The wake-up event is made under the mailbox's lock, and the owner
        // takes that lock before it reads the event: the hand-over is then
        // visible to a race checker too (the toolkit's queue is not).
        std::lock_guard lock(box->mutex);
        const bool wake = box->calls.empty();  // else the pump under way takes it too
        box->calls.push_back(std::move(call));
        if (wake)
            QCoreApplication::postEvent(this, new QEvent(PumpEvent()));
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

bool page_worker::event(QEvent* e) {
    { std::lock_guard sync(box_->mutex); }
    if (e->type() != PumpEvent())
        return QObject::event(e);
    for (;;) {
        std::function<void()> call_now;
        {
            std::lock_guard lock(box_->mutex);
            if (box_->calls.empty())
                return true;
            call_now = std::move(box_->calls.front());
            box_->calls.pop_front();
        }
        call_now();
    }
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
