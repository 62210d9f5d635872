/*
 * Holds one question to a person that is settled once, either as answered or as cancelled. `Wait`
 * blocks until it is settled. An observer set by `OnCancel` runs once if the prompt is cancelled,
 * and never if it is answered.
 */
#include "buscore/modules/UserPrompt.h"

#include <utility>

CUserPrompt::CUserPrompt(std::string text) : text_(std::move(text)) {}

void CUserPrompt::Answer() {
    {
        std::lock_guard lock(mutex_);
        // Only the first `Answer` or `Cancel` counts; later ones do nothing.
        if (state_ != State::Pending)
            return;
        state_ = State::Answered;
        // Once answered, the cancel observer can never run, so it is released.
        onCancel_ = nullptr;
    }
    cv_.notify_all();
}

void CUserPrompt::Cancel() {
    std::function<void()> observer;
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::Pending)
            return;
        state_ = State::Cancelled;
        observer = std::move(onCancel_);
        onCancel_ = nullptr;
    }
    cv_.notify_all();
    // Outside the lock: the observer may ask the prompt anything.
    if (observer)
        observer();
}

bool CUserPrompt::IsAnswered() const {
    std::lock_guard lock(mutex_);
    return state_ == State::Answered;
}

bool CUserPrompt::IsCancelled() const {
    std::lock_guard lock(mutex_);
    return state_ == State::Cancelled;
}

void CUserPrompt::OnCancel(std::function<void()> onCancel) {
    {
        std::lock_guard lock(mutex_);
        // Registering after an answer does nothing.
        if (state_ == State::Answered)
            return;
        if (state_ == State::Pending) {
            onCancel_ = std::move(onCancel);
            return;
        }
    }
    // Registering after a cancel runs the observer at once on the caller's thread.
    if (onCancel)
        onCancel();
}

bool CUserPrompt::Wait() {
    std::unique_lock lock(mutex_);
    // No time limit: a person answers, and every stop of the process cancels.
    cv_.wait(lock, [&] { return state_ != State::Pending; });
    // True only for an answer, false for a cancel.
    return state_ == State::Answered;
}
