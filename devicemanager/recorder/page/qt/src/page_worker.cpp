#include "velkor/devicemanager/recorder/page_worker.h"

#include <QCoreApplication>
#include <QEvent>

#include <condition_variable>
#include <mutex>
#include <vector>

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
    bool closed = false;    // the owner takes nothing more
    bool finished = false;  // the thread's work has ended
    std::condition_variable ended;
};

namespace {

// Works the owner left to end by themselves. Each was told to stop; they are
// joined as soon as a later one is left, and at the latest when the process
// ends, so none runs on while the libraries it uses are torn down.
class leftovers {
public:
    // `finished` tells whether the thread's work has ended.
    void Add(std::function<bool()> finished, std::jthread thread) {
        std::lock_guard lock(mutex_);
        std::erase_if(threads_, [](entry& e) {
            if (!e.finished())
                return false;
            e.thread.join();
            return true;
        });
        threads_.push_back({std::move(finished), std::move(thread)});
    }
    ~leftovers() {
        for (entry& e : threads_)
            e.thread.join();
    }

private:
    struct entry {
        std::function<bool()> finished;
        std::jthread thread;
    };
    std::mutex mutex_;
    std::vector<entry> threads_;
};

leftovers& Leftovers() {
    static leftovers threads;
    return threads;
}

}  // namespace

page_worker::page_worker(QObject* parent) : QObject(parent), box_(std::make_shared<mailbox>()) {}

page_worker::~page_worker() {
    Shutdown();
}

bool page_worker::Shutdown(std::chrono::milliseconds moment) {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(box_->mutex);
        box_->closed = true;
        dropped.swap(box_->calls);
    }
    dropped.clear();
    pending_.clear();
    running_ = false;
    if (!thread_.joinable())
        return true;
    thread_.request_stop();
    bool ended = false;
    {
        std::unique_lock lock(box_->mutex);
        ended = box_->ended.wait_for(lock, moment, [&] { return box_->finished; });
    }
    if (ended) {
        thread_.join();
        return true;
    }
    Leftovers().Add(
        [box = box_] {
            std::lock_guard lock(box->mutex);
            return box->finished;
        },
        std::move(thread_));
    return false;
}

void page_worker::Stop() {
    if (running_ && thread_.joinable())
        thread_.request_stop();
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
    {
        std::lock_guard lock(box->mutex);
        box->finished = false;
    }
    post_fn post = [this, box](std::function<void()> call) {
        // The wake-up event is made under the mailbox's lock, and the owner
        // takes that lock before it reads the event: the hand-over is then
        // visible to a race checker too (the toolkit's queue is not).
        std::lock_guard lock(box->mutex);
        // The owner is gone or going: nobody is left to hand it to.
        if (box->closed)
            return;
        const bool wake = box->calls.empty();  // else the pump under way takes it too
        box->calls.push_back(std::move(call));
        if (wake)
            QCoreApplication::postEvent(this, new QEvent(PumpEvent()));
    };
    thread_ = std::jthread([this, box, post, work = std::move(next.work)](std::stop_token stop) {
        {
            std::function<void()> done = work(stop, post);
            post([this, done = std::move(done)] {
                running_ = false;
                if (done)
                    done();
                Finished();
            });
        }
        std::lock_guard lock(box->mutex);
        box->finished = true;
        box->ended.notify_all();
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
