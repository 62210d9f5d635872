// The recorder page's worker: runs the page's exchanges on one thread of its
// own, one at a time, and hands what they found back to the thread that owns
// it. A request made while one runs waits for it (or is dropped, as a clock
// read is). The hand-over goes through a queue under its own lock, so it is
// visible to the thread sanitizer too (the toolkit's event queue is not).
//
// The owner never waits for a work beyond a moment: a work that does not end
// at its stop (an exchange waiting out a road's reply limit) is left to end
// by itself, and what it hands back then is dropped. Such a work must hold
// everything it uses itself (the link by a shared pointer, never the page).
#pragma once

#include <QObject>

#include <chrono>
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

    // How long the owner waits for a stopped work at most.
    static constexpr std::chrono::milliseconds kMoment{200};

    explicit page_worker(QObject* parent = nullptr);
    // Shutdown(kMoment) unless done already.
    ~page_worker() override;

    // Drops the waiting requests and everything not yet handed over, stops
    // the running work (its stop token) and waits for it `moment` at most:
    // true when no work is left running, false when it was left to end by
    // itself. Nothing runs on the owner's thread afterwards.
    bool Shutdown(std::chrono::milliseconds moment = kMoment);

    // Tells the running work to stop (its stop token); unlike Shutdown, what
    // it hands back still runs, and so do the requests that wait.
    void Stop();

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
