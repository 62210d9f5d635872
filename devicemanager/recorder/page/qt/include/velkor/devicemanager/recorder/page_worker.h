// The recorder page's worker: runs the page's exchanges on one thread of its
// own, one at a time, and hands what they found back to the thread that owns
// it. A request made while one runs waits for it (or is dropped, as a clock
// read is). The hand-over goes through a queue under its own lock, so it is
// visible to the thread sanitizer too (the toolkit's event queue is not).
#pragma once

#include <QObject>

#include <deque>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

namespace velkor::recorder {

class page_worker : public QObject {
public:
    // Hands a call from the worker thread to the owner's thread.
    using post_fn = std::function<void(std::function<void()>)>;
    // Runs on the worker; what it returns then runs on the owner's thread.
    using work_fn = std::function<std::function<void()>(std::stop_token, const post_fn&)>;

    explicit page_worker(QObject* parent = nullptr);
    // Stops the running work (its stop token) and waits for it to end.
    ~page_worker() override;

    // Starts `work` now, or after the running one when `queue`; false when
    // dropped. `on_start` runs on the owner's thread as the work starts.
    bool Run(work_fn work, bool queue = true, std::function<void()> on_start = {});
    bool Running() const { return running_; }
    std::size_t Pending() const { return pending_.size(); }

    // Called on the owner's thread when the last work ended and none waits.
    std::function<void()> on_idle;

protected:
    // Runs the posted calls when the wake-up event arrives.
    bool event(QEvent* e) override;

private:
    struct job {
        work_fn work;
        std::function<void()> on_start;
    };
    struct mailbox;
    void Start(job next);
    void Finished();

    bool running_ = false;
    std::deque<job> pending_;
    std::shared_ptr<mailbox> box_;
    std::jthread thread_;
};

}  // namespace velkor::recorder
